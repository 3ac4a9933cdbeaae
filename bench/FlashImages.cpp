// Writes the images the flash-reader figures in the README are measured on, into DIR (with
// NAME, only that one):
//   real32.bin      32 MiB with a descriptor: 4 MiB of ME bytes, then a BIOS region with a
//                   variable store, a 20 MiB volume of 300 files, a volume holding a 2 MiB
//                   LZMA-compressed section, and a PEI volume of 60 PEIMs with free space;
//   ordinary16.bin  16 MiB without a descriptor: two 8 MiB volumes of 200 files each;
//   hostile16.bin   16 MiB of 16-byte blocks that each pass as a volume header (header length
//                   0xFFF0, checksum holding) up to a block map that never ends;
//   stray16.bin     16 MiB with a volume signature at every 16-byte position whose lengths run
//                   past the image;
//   volumes32.bin   32 MiB: a 64 KiB volume with room for a module, then 418,611 empty 80-byte
//                   FFS2 volumes (the Foundation's cost per volume);
//   lzma32.bin      32 MiB: one volume holding two LZMA sections that decompress to 64 MiB each
//                   (how often decompressed contents are held);
//   dispatch.bin    a 256 KiB PEI volume: a PEI core (never run), the FID and PCD record files
//                   and free space, which bench/DispatchBench.sh fills with PEIMs to dispatch.
// Time them with `/usr/bin/time -v build/default/tools/quorvel fv list FILE > /dev/null` (the
// last two also with `boot --image FILE` and `boot --recovery --emulate --image FILE
// --insert-module`).
#include "base/Guids.h"
#include "fv/FvWriter.h"
#include "sim/SampleFirmware.h"

#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using quorvel::fv::Bytes;
namespace fv = quorvel::fv;

void Put(Bytes &B, std::size_t At, std::uint64_t Value, int Width) {
  for (int I = 0; I < Width; ++I) {
    B[At + static_cast<std::size_t>(I)] = static_cast<std::uint8_t>(Value >> (8 * I));
  }
}

Bytes Noise(std::size_t Size, std::uint32_t Seed) {
  Bytes B(Size);
  for (std::size_t I = 0; I < Size; ++I) {
    Seed = Seed * 1103515245u + 12345u;
    B[I] = static_cast<std::uint8_t>(Seed >> 16);
  }
  return B;
}

EFI_GUID Name(std::uint32_t Volume, std::uint32_t File) {
  return {0xB0000000u | Volume << 16 | File, 0x1234, 0x4567, {0x89, 0xAB, 0, 0, 0, 0, 0, 1}};
}

// A volume of Size bytes holding Count freeform files of Each bytes of data.
Bytes FilesVolume(std::size_t Size, std::uint32_t Id, std::size_t Count, std::size_t Each) {
  fv::VolumeSpec V;
  V.Size = Size;
  for (std::uint32_t I = 0; I < Count; ++I) {
    fv::FileSpec F;
    F.Name = Name(Id, I);
    F.Type = Id == 3 ? fv::kFileTypePeim : fv::kFileTypeFreeform;
    F.Sections = {fv::MakeSection(fv::kSectionRaw, Noise(Each, I))};
    V.Files.push_back(fv::MakeFileFor(V, F));
  }
  return fv::MakeVolume(V);
}

// A freeform file holding an LZMA section (processing required) of Plain in a RAW section.
Bytes LzmaFile(const fv::VolumeSpec &V, const EFI_GUID &FileName, const Bytes &Plain);

Bytes Lzma(const Bytes &Data) {
  lzma_options_lzma Options;
  lzma_lzma_preset(&Options, 1);
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&Stream, &Options) != LZMA_OK) {
    std::abort();
  }
  Bytes Out(Data.size() + 65536);
  Stream.next_in = Data.data();
  Stream.avail_in = Data.size();
  Stream.next_out = Out.data();
  Stream.avail_out = Out.size();
  if (lzma_code(&Stream, LZMA_FINISH) != LZMA_STREAM_END) {
    std::abort();
  }
  Out.resize(Out.size() - Stream.avail_out);
  lzma_end(&Stream);
  Put(Out, 5, Data.size(), 8);
  return Out;
}

Bytes LzmaFile(const fv::VolumeSpec &V, const EFI_GUID &FileName, const Bytes &Plain) {
  fv::FileSpec F;
  F.Name = FileName;
  Bytes Body(20, 0);
  const EFI_GUID LzmaGuid = fv::ParseGuid("EE4E5898-3914-4259-9D6E-DC7BD79403CF");
  std::memcpy(Body.data(), &LzmaGuid, 16);
  Put(Body, 16, 24, 2);
  Put(Body, 18, 1, 2);
  const Bytes Stream = Lzma(fv::MakeSection(fv::kSectionRaw, Plain));
  Body.insert(Body.end(), Stream.begin(), Stream.end());
  F.Sections = {fv::MakeSection(fv::kSectionGuidDefined, Body)};
  return fv::MakeFileFor(V, F);
}

// With a second argument only the image of that name is written.
const char *Only = nullptr;

void Write(const std::string &Path, const Bytes &B) {
  if (Only != nullptr && Path.substr(Path.find_last_of('/') + 1) != Only) {
    return;
  }
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(B.data()), static_cast<std::streamsize>(B.size()));
  std::printf("%s: %zu bytes\n", Path.c_str(), B.size());
}

void Place(Bytes &Image, std::size_t At, const Bytes &Part) {
  std::memcpy(Image.data() + At, Part.data(), Part.size());
}

} // namespace

// The PEI volume dispatch.bin holds (see above).
Bytes DispatchVolume() {
  fv::VolumeSpec Pei;
  Pei.Size = 256 * 1024;
  fv::FileSpec Core;
  Core.Name = Name(7, 0);
  Core.Type = fv::kFileTypePeiCore;
  const Bytes Placeholder(64, 0xCC);
  Core.Sections = {fv::MakeSection(fv::kSectionRaw, Placeholder),
                   fv::MakeUserInterfaceSection(u"PeiCore")};
  const auto Freeform = [&](const EFI_GUID &FileName, std::span<const std::uint8_t> Data) {
    fv::FileSpec F;
    F.Name = FileName;
    F.Sections = {fv::MakeFreeformSubtypeGuidSection(Name(7, 1), Data)};
    return fv::MakeFileFor(Pei, F);
  };
  Pei.Files = {fv::MakeFileFor(Pei, Core), Freeform(::FidFileGuid, quorvel::sim::SampleFidRecord()),
               Freeform(::PcdRecordFileGuid, quorvel::sim::SamplePcdRecordData())};
  return fv::MakeVolume(Pei);
}

int main(int Argc, char **Argv) {
  if (Argc != 2 && Argc != 3) {
    std::fprintf(stderr, "usage: %s DIR [NAME]\n", Argv[0]);
    return 2;
  }
  Only = Argc == 3 ? Argv[2] : nullptr;
  if (Only != nullptr && std::string(Only) == "dispatch.bin") {
    Write(std::string(Argv[1]) + "/dispatch.bin", DispatchVolume()); // the others take seconds
    return 0;
  }
  const std::string Dir = Argv[1];
  constexpr std::size_t MiB = 1u << 20;

  Bytes Real(32 * MiB, 0xFF);
  Put(Real, 0x10, 0x0FF0A55A, 4);
  Put(Real, 0x14, 0x00040003, 4);
  Put(Real, 0x18, 0x10100208, 4);
  for (std::size_t Region = 0; Region < 16; ++Region) {
    Put(Real, 0x40 + 4 * Region, 0x7FFF, 4);
  }
  Put(Real, 0x40, 0, 4);
  Put(Real, 0x44, (4 * MiB >> 12) | ((32 * MiB - 1) >> 12) << 16, 4);
  Put(Real, 0x48, 1 | ((4 * MiB - 1) >> 12) << 16, 4);
  Place(Real, 0x1000, Noise(4 * MiB - 0x1000, 7));
  fv::VolumeSpec Nv;
  Nv.FileSystem = fv::ParseGuid("FFF12B8D-7696-4C8B-A985-2747075B4F50");
  Nv.Size = 256 * 1024;
  Place(Real, 4 * MiB, fv::MakeVolume(Nv));
  Place(Real, 4 * MiB + 256 * 1024, FilesVolume(20 * MiB, 1, 300, 60 * 1024));
  {
    fv::VolumeSpec V;
    V.Size = 2 * MiB;
    Bytes Plain(2 * MiB - 64 * 1024);
    for (std::size_t I = 0; I < Plain.size(); ++I) {
      Plain[I] = static_cast<std::uint8_t>(I % 251 < 200 ? 0 : I);
    }
    V.Files = {LzmaFile(V, Name(2, 0), Plain)};
    Place(Real, 4 * MiB + 256 * 1024 + 20 * MiB, fv::MakeVolume(V));
  }
  Place(Real, 31 * MiB, FilesVolume(MiB, 3, 60, 8 * 1024));
  Write(Dir + "/real32.bin", Real);

  Bytes Ordinary = FilesVolume(8 * MiB, 4, 200, 36 * 1024);
  const Bytes Second = FilesVolume(8 * MiB, 5, 200, 36 * 1024);
  Ordinary.insert(Ordinary.end(), Second.begin(), Second.end());
  Write(Dir + "/ordinary16.bin", Ordinary);

  for (const bool Stray : {false, true}) {
    Bytes Hostile(16 * MiB);
    for (std::size_t At = 0; At < Hostile.size(); At += 16) {
      Put(Hostile, At, Stray ? std::uint64_t{1} << 40 : 0xFFF0, 8);
      Put(Hostile, At + 8, 0x4856465F, 4);
      Put(Hostile, At + 12, 0, 4);
    }
    std::uint16_t Sum = 0;
    for (std::size_t I = 0; I < 16; I += 2) {
      Sum = static_cast<std::uint16_t>(Sum + (Hostile[I] | Hostile[I + 1] << 8));
    }
    for (std::size_t At = 0; At < Hostile.size(); At += 16) {
      Put(Hostile, At + 12, static_cast<std::uint16_t>(-Sum), 2);
    }
    Write(Dir + (Stray ? "/stray16.bin" : "/hostile16.bin"), Hostile);
  }

  {
    fv::VolumeSpec Room;
    Room.Size = 64 * 1024;
    Bytes Volumes = fv::MakeVolume(Room);
    fv::VolumeSpec Empty;
    Empty.Size = 80;
    Empty.BlockSize = 80;
    const Bytes One = fv::MakeVolume(Empty);
    while (Volumes.size() + One.size() <= 32 * MiB) {
      Volumes.insert(Volumes.end(), One.begin(), One.end());
    }
    Volumes.resize(32 * MiB, 0xFF);
    Write(Dir + "/volumes32.bin", Volumes);
  }
  {
    fv::VolumeSpec V;
    V.Size = 32 * MiB;
    // 64 MiB each with the RAW section's 8-byte header: the most one section may declare.
    Bytes Plain(64 * MiB - 8);
    for (std::size_t I = 0; I < Plain.size(); ++I) {
      Plain[I] = static_cast<std::uint8_t>(I % 4093 < 4000 ? 0 : I);
    }
    V.Files = {LzmaFile(V, Name(6, 0), Plain), LzmaFile(V, Name(6, 1), Plain)};
    Write(Dir + "/lzma32.bin", fv::MakeVolume(V));
  }
  Write(Dir + "/dispatch.bin", DispatchVolume());
  return 0;
}
