// Walks volumes, files and sections of outside input. Every field is read only after the bytes
// it occupies are known to lie inside the span, and every size is compared with what remains
// (never added to an offset first), so no sum can wrap. Each step moves forward by at least a
// header, so a walk is linear in the bytes; encapsulations nest at most kMaxEncapsulationDepth.
#include "fv/FvReader.h"
#include "fv/FvWriter.h" // GuidToString

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace quorvel::fv {
namespace {

using Span = std::span<const std::uint8_t>;

// Reads little-endian whatever the host's byte order, and without a bounds check: the caller must
// already know that At and At + 1 lie inside B. The wider readers below are built the same way and
// need the same promise.
std::uint16_t U16(Span B, std::size_t At) {
  return static_cast<std::uint16_t>(B[At] | B[At + 1] << 8);
}
std::uint32_t U24(Span B, std::size_t At) {
  return static_cast<std::uint32_t>(B[At] | B[At + 1] << 8 | B[At + 2] << 16);
}
std::uint32_t U32(Span B, std::size_t At) {
  return static_cast<std::uint32_t>(U16(B, At)) | static_cast<std::uint32_t>(U16(B, At + 2)) << 16;
}
std::uint64_t U64(Span B, std::size_t At) {
  return static_cast<std::uint64_t>(U32(B, At)) | static_cast<std::uint64_t>(U32(B, At + 4)) << 32;
}
// The first three fields are stored little-endian and are converted; the last eight bytes are an
// array and are copied as they stand.
EFI_GUID Guid(Span B, std::size_t At) {
  EFI_GUID G{};
  G.Data1 = U32(B, At);
  G.Data2 = U16(B, At + 4);
  G.Data3 = U16(B, At + 6);
  std::memcpy(G.Data4, B.data() + At + 8, 8);
  return G;
}
bool GuidEqual(const EFI_GUID &A, const EFI_GUID &C) {
  return std::memcmp(&A, &C, 16) == 0;
}

// Rounds up by division, so the alignment need not be a power of two but must not be zero. 0x5C to
// 8 gives 0x60, and a value already aligned stays. Callers pass distances from a volume's or
// container's start, since alignment counts from there and not from the image.
std::size_t AlignUp(std::size_t Value, std::size_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// The 16-bit sum of a volume header. ScanImage keeps prefix sums of the whole image so that
// candidates at every 16-byte position cost O(1) each, however long their claimed headers.
class HeaderSum {
public:
  // Keeps only a view, so the bytes must outlive this object. Until Prepare has run, Sum adds the
  // words one by one, which is enough when a single header is read.
  explicit HeaderSum(Span Bytes) : Bytes_(Bytes) {}
  void Prepare() {
    Prefix_.assign(Bytes_.size() / 2 + 1, 0);
    for (std::size_t I = 0; I + 1 < Bytes_.size(); I += 2) {
      // Entry K holds the sum of the first K words, cut to 16 bits. An odd last byte belongs to no
      // word and is left out.
      Prefix_[I / 2 + 1] = static_cast<std::uint16_t>(Prefix_[I / 2] + U16(Bytes_, I));
    }
  }
  // Begin and Length are even when Prefix_ is used (volumes sit at 16-byte positions there).
  std::uint16_t Sum(std::size_t Begin, std::size_t Length) const {
    if (!Prefix_.empty() && Begin % 2 == 0 && Length % 2 == 0) {
      // The cut to 16 bits does no harm, because the subtraction wraps the same way: with 0xFFFF
      // before a range whose only word is 2, the entry after it is 0x0001, and 0x0001 - 0xFFFF is
      // 2 again.
      return static_cast<std::uint16_t>(Prefix_[(Begin + Length) / 2] - Prefix_[Begin / 2]);
    }
    std::uint16_t Sum = 0;
    for (std::size_t I = 0; I + 1 < Length; I += 2) {
      Sum = static_cast<std::uint16_t>(Sum + U16(Bytes_, Begin + I));
    }
    return Sum;
  }

private:
  Span Bytes_;
  std::vector<std::uint16_t> Prefix_;
};

std::string DecodeUtf16In(Span B, std::size_t Begin, std::size_t End) {
  std::string Out;
  auto Put = [&Out](std::uint32_t C) {
    if (C < 0x80) {
      Out += static_cast<char>(C);
    } else if (C < 0x800) {
      Out += static_cast<char>(0xC0 | C >> 6);
      Out += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      Out += static_cast<char>(0xE0 | C >> 12);
      Out += static_cast<char>(0x80 | (C >> 6 & 0x3F));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    } else {
      Out += static_cast<char>(0xF0 | C >> 18);
      Out += static_cast<char>(0x80 | (C >> 12 & 0x3F));
      Out += static_cast<char>(0x80 | (C >> 6 & 0x3F));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    }
  };
  constexpr std::uint32_t Replacement = 0xFFFD;
  for (std::size_t I = Begin; End - I >= 2; I += 2) {
    const std::uint32_t Unit = U16(B, I);
    if (Unit == 0) {
      break;
    }
    if (Unit >= 0xD800 && Unit <= 0xDBFF) {
      const std::uint32_t Low = End - I >= 4 ? U16(B, I + 2) : 0;
      if (Low >= 0xDC00 && Low <= 0xDFFF) {
        Put(0x10000 + ((Unit - 0xD800) << 10) + (Low - 0xDC00));
        I += 2;
      } else {
        Put(Replacement);
      }
    } else if (Unit >= 0xDC00 && Unit <= 0xDFFF) {
      Put(Replacement);
    } else {
      Put(Unit);
    }
  }
  return Out;
}

// A volume header at Offset. Without Volume: no volume starts there (Error says why). With it: a
// volume of known extent, Damaged (Error its problem) when its header does not hold.
struct HeaderRead {
  std::optional<VolumeInfo> Volume;
  Problem Error;
};

// What a walk carries down into nested volumes and decompressed data: how deep it is, and how
// many bytes it may still decompress.
struct Walk {
  // Copied by value, so each branch of the walk has its own depth.
  std::size_t Depth = 0;
  // Shared by pointer, so everything opened in one scan, nested or not, draws on one total.
  std::size_t *Budget = nullptr;
};

// Declared early because the walk is recursive: a volume's files hold sections, and a section may
// hold a volume that is read by this same function. The depth in W is what ends that recursion.
HeaderRead ReadVolumeAt(Span B, std::size_t Offset, const HeaderSum &Sums, Walk W,
                        bool Quiet = false);

// The common reflected CRC-32, with the register inverted before and after: the text "123456789"
// gives 0xCBF43926, and empty data gives 0.
std::uint32_t Crc32(Span Data) {
  static const auto Table = [] {
    std::array<std::uint32_t, 256> T{};
    // Built once, on the first call. Entry N is what eight single-bit steps make of the value N,
    // so the loop below can take a whole byte at a time.
    for (std::uint32_t N = 0; N < 256; ++N) {
      std::uint32_t C = N;
      for (int K = 0; K < 8; ++K) {
        C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      }
      T[N] = C;
    }
    return T;
  }();
  std::uint32_t Crc = 0xFFFFFFFFu;
  for (const std::uint8_t Byte : Data) {
    Crc = Table[(Crc ^ Byte) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}

// An LZMA "alone" stream (5 property bytes, the 64-bit size, the data) decoded whole, or why not.
// The size may be "unknown" (all ones: the stream ends with its end marker); then the stream is
// decoded within the same bounds a declared size must keep. The dictionary the properties ask
// for is capped at those bounds (no match reaches further back than the output), so a hostile
// header cannot make the decoder allocate more.
std::optional<std::vector<std::uint8_t>> DecodeLzma(Span Data, std::size_t Budget,
                                                    std::string &Why) {
  constexpr std::size_t kHeader = 13;
  constexpr std::uint64_t kSizeUnknown = ~std::uint64_t{0};
  if (Data.size() < kHeader) {
    Why = "too short for an LZMA header";
    return std::nullopt;
  }
  const std::uint64_t Declared = U64(Data, 5);
  const bool Unknown = Declared == kSizeUnknown;
  if (!Unknown && Declared > kMaxDecompressedSize) {
    Why = "declares " + Hex(Declared) + " bytes, above the limit of " + Hex(kMaxDecompressedSize);
    return std::nullopt;
  }
  if (!Unknown && Declared > Budget) {
    Why = "declares " + Hex(Declared) +
          " bytes, more than this image's decompression budget left (" + Hex(Budget) + ")";
    return std::nullopt;
  }
  // What the output may reach: the declared size, or of a stream of unknown size the limit
  // and the budget left.
  const std::size_t Bound =
      Unknown ? std::min(kMaxDecompressedSize, Budget) : static_cast<std::size_t>(Declared);
  std::array<std::uint8_t, kHeader> Header{};
  std::memcpy(Header.data(), Data.data(), kHeader);
  const std::uint32_t Dictionary = U32(Data, 1);
  const std::uint32_t Capped = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(4096, std::min<std::uint64_t>(Dictionary, Bound)));
  for (std::size_t I = 0; I < 4; ++I) {
    Header[1 + I] = static_cast<std::uint8_t>(Capped >> (8 * I));
  }
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&Stream, kMaxDecompressedSize * 2) != LZMA_OK) {
    Why = "the LZMA decoder cannot start";
    return std::nullopt;
  }
  std::vector<std::uint8_t> Out;
  lzma_ret Result = LZMA_OK;
  // Of a stream of unknown size one byte past the bound is asked for: getting it says the
  // stream is larger than the bound.
  const std::size_t Reach = Unknown ? Bound + 1 : Bound;
  for (const Span Part : {Span(Header), Data.subspan(kHeader)}) {
    Stream.next_in = Part.data();
    Stream.avail_in = Part.size();
    while (Result == LZMA_OK && (Stream.avail_in > 0 || Out.size() < Reach)) {
      const std::size_t Done = Out.size();
      const std::size_t Room = std::min<std::size_t>(Reach - Done, 1u << 20);
      if (Room == 0) {
        break;
      }
      Out.resize(Done + Room);
      Stream.next_out = Out.data() + Done;
      Stream.avail_out = Room;
      const std::size_t InBefore = Stream.avail_in;
      Result = lzma_code(&Stream, LZMA_RUN);
      Out.resize(Done + (Room - Stream.avail_out));
      if (Result == LZMA_OK && Stream.avail_in == InBefore && Out.size() == Done) {
        break; // wants more input than this part holds
      }
    }
    if (Result != LZMA_OK) {
      break;
    }
  }
  if (Unknown) {
    lzma_end(&Stream);
    if (Out.size() > Bound) {
      Why =
          "the LZMA stream of unknown size decodes to more than " + Hex(Bound) + " bytes (" +
          (Bound == kMaxDecompressedSize ? "the limit" : "this image's decompression budget left") +
          ")";
      return std::nullopt;
    }
    if (Result != LZMA_STREAM_END) {
      Why = "the LZMA stream of unknown size yields " + Hex(Out.size()) +
            " bytes and then ends without its end marker" +
            (Result == LZMA_OK || Result == LZMA_BUF_ERROR
                 ? std::string()
                 : " (the data is damaged: decoder status " + std::to_string(Result) + ")");
      return std::nullopt;
    }
    return Out;
  }
  if (Result == LZMA_OK && Out.size() == Declared) {
    // Everything declared is out; the end marker, if any, may follow.
    Stream.avail_out = 0;
    Result = LZMA_STREAM_END;
  }
  lzma_end(&Stream);
  if (Result != LZMA_STREAM_END) {
    // Damaged data and an end marker before the declared size look alike to the decoder; data
    // that goes on once the declared size is out is a stream longer than it says.
    if (Out.size() == Declared) {
      Why = "the LZMA stream runs past the " + Hex(Declared) +
            " bytes it declares (it holds more data, or damaged data, after them)";
    } else {
      Why = "the LZMA stream yields " + Hex(Out.size()) + " of the " + Hex(Declared) +
            " bytes it declares" +
            (Result == LZMA_OK || Result == LZMA_BUF_ERROR
                 ? std::string(" and then ends")
                 : " (the data is damaged or ends early: decoder status " + std::to_string(Result) +
                       ")");
    }
    return std::nullopt;
  }
  if (Out.size() != Declared) {
    Why = "the LZMA stream yields " + Hex(Out.size()) + " of the " + Hex(Declared) +
          " bytes it declares";
    return std::nullopt;
  }
  return Out;
}

void ParseSections(Span B, std::size_t Begin, std::size_t End, std::size_t Level, Walk W,
                   std::vector<SectionInfo> &Out, std::vector<Problem> &Problems);

// The sections of decompressed data, their problems given at the section that held them.
void ParseDecompressed(SectionInfo &S, std::size_t Level, Walk W, std::vector<Problem> &Problems) {
  // From here on, offsets in S.Children count from the start of the decompressed buffer, not from
  // the image. Whoever reads a child's bytes must take them from S.Decompressed.
  const Span Data(*S.Decompressed);
  std::vector<Problem> Inner;
  ParseSections(Data, 0, Data.size(), Level + 1, W, S.Children, Inner);
  // A position in the decompressed data means nothing in the outer bytes, so the problem is filed
  // under the section's own offset and the inner position goes into its text.
  for (const Problem &P : Inner) {
    Problems.push_back({S.Offset, "in the data decompressed from this section, at " +
                                      Hex(P.Offset) + ": " + P.What});
  }
}

// The volume a FIRMWARE_VOLUME_IMAGE section holds, read in the same bytes.
void ParseNestedVolume(Span B, SectionInfo &S, Walk W, std::vector<Problem> &Problems) {
  // The view is cut at the section's end but still starts at B's first byte. A volume that claims
  // to be longer than its section is therefore refused, while its offsets stay comparable with
  // those around it.
  const Span Within = B.first(S.Offset + S.Size);
  HeaderRead Read = ReadVolumeAt(Within, S.DataOffset, HeaderSum(Within), W);
  if (!Read.Volume) {
    Problems.push_back({Read.Error.Offset,
                        "the firmware-volume-image section holds no volume: " + Read.Error.What});
    return;
  }
  // Copied before the volume is moved away, so the problems show both in the nested volume and in
  // the file around it. A damaged volume comes this way too: it is listed with its problem.
  Problems.insert(Problems.end(), Read.Volume->Problems.begin(), Read.Volume->Problems.end());
  S.Volumes.push_back(std::move(*Read.Volume));
}

// Sections from Begin to End, each on a 4-byte boundary counted from Begin. Level counts the
// encapsulations and volumes around them.
void ParseSections(Span B, std::size_t Begin, std::size_t End, std::size_t Level, Walk W,
                   std::vector<SectionInfo> &Out, std::vector<Problem> &Problems) {
  // ParseFile starts the sections of a file at Level equal to W.Depth, so a higher level means at
  // least one encapsulation lies in between. This only chooses the wording of a message.
  const std::string Container = Level == W.Depth ? "its file" : "its encapsulation";
  std::size_t At = Begin;
  while (true) {
    // With Begin at 0x1E and a first section of 7 bytes, the next one is at 0x1E + 8 = 0x26;
    // rounding the absolute offset instead would give 0x28 and miss it.
    At = Begin + AlignUp(At - Begin, 4);
    if (At >= End) {
      return;
    }
    const std::size_t Left = End - At;
    if (Left < kSectionHeaderSize) {
      Problems.push_back(
          {At, "truncated section header: " + std::to_string(Left) + " bytes before its end"});
      return;
    }
    SectionInfo S;
    S.Offset = At;
    S.Type = B[At + 3];
    S.HeaderSize = kSectionHeaderSize;
    std::size_t Size = U24(B, At);
    // The 24-bit size field filled with ones says that the real size is the 32-bit number after
    // the ordinary header, which makes the header 8 bytes long.
    if (Size == kSectionSizeExtended) {
      if (Left < kExtendedSectionHeaderSize) {
        Problems.push_back({At, "truncated extended section header: " + std::to_string(Left) +
                                    " bytes before its end"});
        return;
      }
      S.HeaderSize = kExtendedSectionHeaderSize;
      Size = U32(B, At + 4);
    }
    // A size of 0 would leave At where it is and the loop would never end. Sections already found
    // stay in Out; only the rest of this container is given up.
    if (Size < S.HeaderSize) {
      Problems.push_back({At, "section size " + Hex(Size) + " is smaller than its " +
                                  std::to_string(S.HeaderSize) + "-byte header"});
      return;
    }
    if (Size > Left) {
      Problems.push_back({At, "section size " + Hex(Size) + " runs past the end of " + Container +
                                  " at " + Hex(End)});
      return;
    }
    S.Size = Size;
    S.DataOffset = At + S.HeaderSize;
    const std::size_t Body = Size - S.HeaderSize;
    const bool TooDeep = Level >= kMaxEncapsulationDepth;
    // Keeps a section beyond the limit in the list but without children, and replaces whatever
    // note it had, such as the result of a CRC check.
    auto Deep = [&] {
      Problems.push_back({At, "encapsulation nested more than " +
                                  std::to_string(kMaxEncapsulationDepth) +
                                  " deep: not read through"});
      S.Opened = Opening::Opaque;
      S.Note = "nested too deep: not opened";
    };

    // Where the sections inside an encapsulation start, when it can be read through.
    std::optional<std::size_t> InnerBegin;
    if (S.Type == kSectionGuidDefined) {
      S.Opened = Opening::Opaque;
      if (Body < kGuidDefinedFieldsSize) {
        Problems.push_back({At, "GUID_DEFINED section too short for its fields"});
        S.Note = "too short for its fields";
      } else {
        S.Definition = Guid(B, S.DataOffset);
        const std::size_t DataOffset = U16(B, S.DataOffset + 16);
        S.GuidedAttributes = U16(B, S.DataOffset + 18);
        const bool Crc32Section = GuidEqual(*S.Definition, kCrc32SectionGuid);
        const bool LzmaSection = GuidEqual(*S.Definition, kLzmaSectionGuid);
        // The data offset counts from the section's first byte, header included. With a 4-byte
        // header it must be at least 24, or 28 when a CRC32 value follows the fields; an offset
        // equal to the section size is accepted and means empty data.
        if (DataOffset < S.HeaderSize + kGuidDefinedFieldsSize || DataOffset > Size ||
            (Crc32Section && DataOffset < S.HeaderSize + kGuidDefinedFieldsSize + 4)) {
          Problems.push_back({S.DataOffset + 16, "GUID_DEFINED data offset " + Hex(DataOffset) +
                                                     " lies outside the section"});
          S.Note = "data offset outside the section";
        } else if (Crc32Section) {
          const std::uint32_t Stored = U32(B, S.DataOffset + kGuidDefinedFieldsSize);
          const std::uint32_t Actual = Crc32(B.subspan(At + DataOffset, Size - DataOffset));
          if (Stored != Actual) {
            Problems.push_back({S.DataOffset + kGuidDefinedFieldsSize,
                                "CRC32 section: the stored CRC " + Hex(Stored) +
                                    " differs from its data's " + Hex(Actual)});
            S.Note = "CRC32 " + Hex(Stored) + " does not match";
          } else {
            S.Note = "CRC32 " + Hex(Stored) + " checked";
          }
          // Set even when the CRC differs: the mismatch is reported, yet the sections are still
          // listed because the data is stored in plain form.
          InnerBegin = At + DataOffset;
        } else if (LzmaSection) {
          std::string Why;
          // Tested before decompressing, so data that would not be read through costs neither time
          // nor budget.
          if (TooDeep) {
            Deep();
          } else if (auto Data = DecodeLzma(B.subspan(At + DataOffset, Size - DataOffset),
                                            *W.Budget, Why)) {
            *W.Budget -= Data->size();
            S.Opened = Opening::Decompressed;
            S.Note = "LZMA, " + Hex(Data->size()) + " bytes decompressed";
            // The buffer is moved last, after its size has gone into the budget and the note. S
            // then owns it, and the walk below reads it from there.
            S.Decompressed = std::make_shared<const std::vector<std::uint8_t>>(std::move(*Data));
            ParseDecompressed(S, Level, W, Problems);
          } else {
            Problems.push_back({At, "LZMA section not opened: " + Why});
            S.Note = "LZMA, not opened: " + Why;
          }
        } else if (!(S.GuidedAttributes & kGuidedSectionProcessingRequired)) {
          S.Note = "no processing required";
          InnerBegin = At + DataOffset;
        } else {
          S.Note = "processing by {" + GuidToString(*S.Definition) +
                   "} required, which this reader does not do: not opened";
        }
      }
    } else if (S.Type == kSectionCompression) {
      S.Opened = Opening::Opaque;
      if (Body < kCompressionFieldsSize) {
        Problems.push_back({At, "COMPRESSION section too short for its fields"});
        S.Note = "too short for its fields";
      } else if (B[S.DataOffset + 4] == kCompressionTypeNone) {
        const std::uint32_t Length = U32(B, S.DataOffset);
        // The stored length must cover exactly what follows the five field bytes. A section of
        // 0x29 bytes with a 4-byte header has a body of 0x25 and must declare 0x20; otherwise it
        // stays closed.
        if (Length != Body - kCompressionFieldsSize) {
          Problems.push_back(
              {S.DataOffset, "uncompressed length " + Hex(Length) + " differs from the " +
                                 Hex(Body - kCompressionFieldsSize) + " bytes the section holds"});
          S.Note = "not compressed, but its length does not match";
        } else {
          S.Note = "not compressed";
          InnerBegin = S.DataOffset + kCompressionFieldsSize;
        }
      } else {
        S.Note = "compression type " + std::to_string(B[S.DataOffset + 4]) +
                 (B[S.DataOffset + 4] == 1 ? " (the standard algorithm)" : std::string()) +
                 ": not opened";
      }
    } else if (S.Type == kSectionFirmwareVolumeImage) {
      if (TooDeep) {
        Deep();
      } else {
        // The nested volume starts one level deeper, and its files take that depth as their
        // starting level, so volumes and encapsulations count against the same limit.
        ParseNestedVolume(B, S, {Level + 1, W.Budget}, Problems);
      }
    }
    if (InnerBegin) {
      if (TooDeep) {
        Deep();
      } else {
        S.Opened = Opening::ReadThrough;
        // Reads the same bytes B, so the children's offsets remain valid there, and ends at this
        // section's end, so a child cannot reach into the next section.
        ParseSections(B, *InnerBegin, At + Size, Level + 1, W, S.Children, Problems);
      }
    }
    Out.push_back(std::move(S));
    At += Size;
  }
}

// Searches depth first in stored order, so a match inside an earlier encapsulation wins over a
// later section at the top. The pointer leads into the given list and holds only while that list
// is unchanged.
const SectionInfo *FindIn(const std::vector<SectionInfo> &Sections, std::uint8_t Type,
                          std::size_t Level) {
  for (const SectionInfo &S : Sections) {
    if (S.Type == Type) {
      return &S;
    }
    // A section that asks for processing (a CRC32 one may) is entered by the listing only: a
    // Foundation needs an extraction service for it.
    const bool NeedsProcessing =
        S.Definition && (S.GuidedAttributes & kGuidedSectionProcessingRequired);
    // Decompressed sections are left out along with opaque ones. The offsets of a section found
    // here therefore always refer to the bytes the file itself lies in, which ParseFile relies on
    // when it decodes the name.
    if (Level < kMaxEncapsulationDepth && S.Opened == Opening::ReadThrough && !NeedsProcessing) {
      if (const SectionInfo *Inner = FindIn(S.Children, Type, Level + 1)) {
        return Inner;
      }
    }
  }
  return nullptr;
}

std::size_t DecompressionBudget(std::size_t ImageSize) {
  return kMaxDecompressedSize + 2 * ImageSize;
}

bool TypeHoldsSections(std::uint8_t Type) {
  // RAW and PAD hold plain data; OEM, debug and other high types have no defined layout.
  return Type >= kFileTypeFreeform && Type <= 0x0F;
}

// State bits are added as a file moves through its life, so the highest one set tells where it
// stands: 0x07 gives 0x04, data valid, and 0x17 gives 0x10, deleted. Returns 0 when no bit is set.
std::uint8_t HighestBit(std::uint8_t Bits) {
  std::uint8_t Bit = 0x80;
  while (Bit != 0 && !(Bits & Bit)) {
    Bit >>= 1;
  }
  return Bit;
}

// One file at At, with Left bytes before the volume's end (at least a file header). Returns the
// bytes to step over, or 0 when the walk cannot go on.
std::size_t ParseFile(Span B, const VolumeInfo &V, std::size_t At, std::size_t Left, Walk W,
                      std::vector<FileInfo> &Files, std::vector<Problem> &Problems) {
  FileInfo F;
  F.Offset = At;
  F.Name = Guid(B, At);
  F.Type = B[At + 18];
  F.Attributes = B[At + 19];
  F.State = B[At + kFileStateOffset];
  F.StateBits = V.ErasePolarity ? static_cast<std::uint8_t>(~F.State) : F.State;
  const bool LargeAttribute = (F.Attributes & kFileAttrLargeFile) != 0;
  const bool Large = LargeAttribute && V.Ffs3;
  F.HeaderSize = Large ? kLargeFileHeaderSize : kFileHeaderSize;
  if (Left < F.HeaderSize) {
    Problems.push_back({At, "truncated large-file header: " + std::to_string(Left) +
                                " bytes before the volume end"});
    return 0;
  }
  const std::uint64_t Size = Large ? U64(B, At + 24) : U24(B, At + 20);
  const std::size_t SizeAt = Large ? At + 24 : At + 20;

  const std::uint8_t State = HighestBit(F.StateBits);
  if (State == 0 || State > kStateHeaderInvalid) {
    Problems.push_back({At + kFileStateOffset, "file state " + Hex(F.State) +
                                                   " names no known state: the file list ends"});
    return 0;
  }
  if (State == kStateHeaderConstruction || State == kStateHeaderInvalid) {
    // The header was never completed or was given up: its size cannot be trusted, so the
    // walk steps over the header alone.
    F.Size = Size;
    Files.push_back(std::move(F));
    return Files.back().HeaderSize;
  }

  std::uint8_t Sum8 = 0;
  for (std::size_t I = 0; I < F.HeaderSize; ++I) {
    if (I != kFileChecksumOffset && I != kFileStateOffset) {
      Sum8 = static_cast<std::uint8_t>(Sum8 + B[At + I]);
    }
  }
  F.HeaderChecksumOk = Sum8 == 0;
  if (!F.HeaderChecksumOk) {
    F.Problems.push_back({At + kFileHeaderChecksumOffset,
                          "file header checksum fails: file " + GuidToString(F.Name) + " skipped"});
  }
  if (LargeAttribute && !V.Ffs3) {
    F.Problems.push_back({At + 19, "large-file attribute in an FFS2 volume: file skipped"});
  }
  if (Size < F.HeaderSize) {
    Problems.insert(Problems.end(), F.Problems.begin(), F.Problems.end());
    Problems.push_back({SizeAt, "file size " + Hex(Size) + " is smaller than its " +
                                    std::to_string(F.HeaderSize) +
                                    "-byte header: the file list ends"});
    return 0;
  }
  if (Size > Left) {
    Problems.insert(Problems.end(), F.Problems.begin(), F.Problems.end());
    Problems.push_back({SizeAt, "file size " + Hex(Size) + " runs past the volume end at " +
                                    Hex(V.Offset + V.Length) + ": the file list ends"});
    return 0;
  }
  F.Size = static_cast<std::size_t>(Size);
  F.Live = (State == kStateDataValid || State == kStateMarkedForUpdate) && F.HeaderChecksumOk &&
           !(LargeAttribute && !V.Ffs3);

  if (F.Live) {
    const std::size_t DataBegin = At + F.HeaderSize;
    const std::size_t DataEnd = At + F.Size;
    if (F.Type == kFileTypePad) {
      const std::uint8_t Erased = V.ErasePolarity ? 0xFF : 0x00;
      F.PadDataBytes = static_cast<std::size_t>(
          std::count_if(B.data() + DataBegin, B.data() + DataEnd,
                        [Erased](std::uint8_t Byte) { return Byte != Erased; }));
    }
    const std::uint8_t Stored = B[At + kFileChecksumOffset];
    if (F.Attributes & kFileAttrChecksum) {
      std::uint8_t Sum = Stored;
      for (std::size_t I = DataBegin; I < DataEnd; ++I) {
        Sum = static_cast<std::uint8_t>(Sum + B[I]);
      }
      F.DataChecksumOk = Sum == 0;
      if (!F.DataChecksumOk) {
        F.Problems.push_back({At + kFileChecksumOffset, "file data checksum fails"});
      }
    } else {
      F.DataChecksumOk = Stored == kFileChecksumNone;
      if (!F.DataChecksumOk) {
        F.Problems.push_back(
            {At + kFileChecksumOffset,
             "file checksum " + Hex(Stored) + " without the CHECKSUM attribute (0xAA expected)"});
      }
    }
    if (TypeHoldsSections(F.Type)) {
      ParseSections(B, DataBegin, DataEnd, W.Depth, W, F.Sections, F.Problems);
      if (const SectionInfo *Ui = FindIn(F.Sections, kSectionUserInterface, W.Depth)) {
        F.UserInterfaceName = DecodeUtf16In(B, Ui->DataOffset, Ui->Offset + Ui->Size);
      }
    }
  }
  Problems.insert(Problems.end(), F.Problems.begin(), F.Problems.end());
  Files.push_back(std::move(F));
  return Files.back().Size;
}

// The start of a file that follows erased space without a pad file: the 8-aligned position at or
// before the first non-erased byte (a name may begin with erased-looking bytes) whose header
// checksum holds, if there is one.
std::optional<std::size_t> FileAfterFreeSpace(Span B, const VolumeInfo &V, std::size_t Free,
                                              std::size_t Data) {
  const std::size_t End = V.Offset + V.Length;
  // Steps back while a 24-byte header at P would still contain the byte at Data. In a volume at 0
  // with Data at 0x12B it tries 0x128, 0x120 and 0x118; at 0x110 the header would end before that
  // byte.
  for (std::size_t P = V.Offset + (Data - V.Offset) / 8 * 8; P >= Free && Data - P < 24; P -= 8) {
    if (End - P < kFileHeaderSize) {
      return std::nullopt;
    }
    std::uint8_t Sum8 = 0;
    for (std::size_t I = 0; I < kFileHeaderSize; ++I) {
      if (I != kFileChecksumOffset && I != kFileStateOffset) {
        Sum8 = static_cast<std::uint8_t>(Sum8 + B[P + I]);
      }
    }
    const bool Large = V.Ffs3 && (B[P + 19] & kFileAttrLargeFile);
    // A large header's checksum covers eight bytes more, so they have to be added before the sum
    // is judged.
    if (Large && End - P >= kLargeFileHeaderSize) {
      for (std::size_t I = kFileHeaderSize; I < kLargeFileHeaderSize; ++I) {
        Sum8 = static_cast<std::uint8_t>(Sum8 + B[P + I]);
      }
    }
    if (Sum8 == 0) {
      return P;
    }
    // P is unsigned: taking 8 from a smaller value would wrap to a huge offset that passes the
    // loop's test.
    if (P < 8) {
      break;
    }
  }
  return std::nullopt;
}

void ParseFiles(Span B, VolumeInfo &V, Walk W) {
  const std::size_t End = V.Offset + V.Length;
  const std::uint8_t Erased = V.ErasePolarity ? 0xFF : 0x00;
  std::size_t At = V.FilesOffset;
  while (At < End) {
    const std::size_t Left = End - At;
    const std::size_t Probe = std::min(Left, kFileHeaderSize);
    auto NotErased = [Erased](std::uint8_t Byte) { return Byte != Erased; };
    // A position counts as free space when a whole header's worth of bytes is erased. This is
    // tested before the check for a short header, since a few erased bytes at the volume's end are
    // normal.
    if (std::none_of(B.data() + At, B.data() + At + Probe, NotErased)) {
      // Free space: every byte up to the volume's end must be erased.
      const std::uint8_t *Found = std::find_if(B.data() + At, B.data() + End, NotErased);
      if (Found == B.data() + End) {
        return;
      }
      const std::size_t Data = static_cast<std::size_t>(Found - B.data());
      const std::optional<std::size_t> Next = FileAfterFreeSpace(B, V, At, Data);
      V.Problems.push_back(
          {Data, "data in free space: non-erased bytes after the erased space from " + Hex(At) +
                     (Next ? " (a file at " + Hex(*Next) + " with no pad file before it)"
                           : std::string())});
      if (!Next) {
        return;
      }
      // This always moves forward: the 24 bytes at At are erased, so Data is at least At + 24,
      // while the file found starts less than 24 bytes before Data.
      At = *Next;
      continue;
    }
    if (Left < kFileHeaderSize) {
      V.Problems.push_back(
          {At, "truncated file header: " + std::to_string(Left) + " bytes before the volume end"});
      return;
    }
    const std::size_t Step = ParseFile(B, V, At, Left, W, V.Files, V.Problems);
    if (Step == 0) {
      return;
    }
    At += Step;
    // Files start on 8-byte boundaries counted from the volume: a file of 0x2D bytes at volume
    // offset 0x48 ends at 0x75 and the next begins at 0x78.
    At = V.Offset + AlignUp(At - V.Offset, 8);
  }
}

// A volume has at most one live volume-top file, and it is the volume's last file.
void CheckVolumeTopFile(VolumeInfo &V) {
  std::optional<std::size_t> First;
  for (std::size_t I = 0; I < V.Files.size(); ++I) {
    const FileInfo &F = V.Files[I];
    if (!F.Live || !GuidEqual(F.Name, kVolumeTopFileGuid)) {
      continue;
    }
    if (First) {
      V.Problems.push_back({F.Offset, "a second volume-top file {" + GuidToString(F.Name) +
                                          "} at " + Hex(F.Offset) + " (the first at " +
                                          Hex(V.Files[*First].Offset) + ")"});
    } else {
      First = I;
    }
    if (I + 1 < V.Files.size()) {
      V.Problems.push_back({F.Offset, "the volume-top file at " + Hex(F.Offset) +
                                          " is not the volume's last file: a file at " +
                                          Hex(V.Files[I + 1].Offset) + " follows it"});
    }
  }
  std::stable_sort(V.Problems.begin(), V.Problems.end(),
                   [](const Problem &A, const Problem &C) { return A.Offset < C.Offset; });
}

HeaderRead ReadVolumeAt(Span B, std::size_t Offset, const HeaderSum &Sums, Walk W, bool Quiet) {
  HeaderRead Read;
  // The text is made only when asked for: a hostile image may hold a million of these.
  auto Stray = [&Read, Quiet](std::size_t At, auto Describe) {
    Read.Error = {At, Quiet ? std::string() : Describe()};
    return std::move(Read);
  };
  if (Offset > B.size() || B.size() - Offset < kFvBlockMapOffset) {
    return Stray(Offset, [&] {
      return std::string("truncated volume header: fewer than " +
                         std::to_string(kFvBlockMapOffset) + " bytes");
    });
  }
  const std::size_t Avail = B.size() - Offset;
  if (U32(B, Offset + kFvHeaderSignatureOffset) != kFvSignature) {
    return Stray(Offset + kFvHeaderSignatureOffset,
                 [&] { return std::string("no volume signature \"_FVH\""); });
  }
  const std::uint64_t Length = U64(B, Offset + 32);
  if (Length < kFvHeaderSize) {
    return Stray(Offset + 32, [&] {
      return std::string("volume length " + Hex(Length) + " cannot hold a volume header");
    });
  }
  if (Length > Avail) {
    return Stray(Offset + 32, [&] {
      return std::string("volume length " + Hex(Length) + " runs past the end of the image (" +
                         Hex(Avail) + " bytes left)");
    });
  }

  const std::size_t HeaderLength = U16(B, Offset + 48);
  if (HeaderLength < kFvHeaderSize || HeaderLength % 8 != 0 || HeaderLength > Length) {
    return Stray(Offset + 48, [&] {
      return std::string("volume header length " + Hex(HeaderLength) +
                         " does not hold a header with a block map inside the volume");
    });
  }

  VolumeInfo V;
  V.Offset = Offset;
  V.Length = static_cast<std::size_t>(Length);
  V.HeaderLength = HeaderLength;
  V.FileSystem = Guid(B, Offset + 16);
  V.Attributes = U32(B, Offset + 44);
  V.ErasePolarity = (V.Attributes & kAttrErasePolarity) != 0;
  V.FilesOffset = Offset + V.HeaderLength;
  // A volume of known extent whose header does not hold: listed, never read into.
  auto Damaged = [&](std::size_t At, std::string What) {
    V.Kind = VolumeKind::Damaged;
    Read.Error = {At, std::move(What)};
    V.Problems.push_back(Read.Error);
    Read.Volume = std::move(V);
    return std::move(Read);
  };
  if (Sums.Sum(Offset, HeaderLength) != 0) {
    return Damaged(Offset + 50, "volume header checksum fails");
  }
  // The block map: the pairs up to the first 0,0 one, which must close the header. Each pair is
  // read once, and the volume's bytes (at least its header) are then skipped by the scan.
  std::uint64_t Blocks = 0;
  bool Overflow = false;
  std::size_t Pair = kFvBlockMapOffset;
  for (; Pair + 8 <= HeaderLength; Pair += 8) {
    const std::uint64_t Count = U32(B, Offset + Pair);
    const std::uint64_t Size = U32(B, Offset + Pair + 4);
    if (Count == 0 && Size == 0) {
      break;
    }
    const std::uint64_t Bytes = Count * Size; // below 2^64: both are 32-bit
    Overflow = Overflow || Bytes > ~std::uint64_t{0} - Blocks;
    Blocks += Bytes;
  }
  if (Pair + 8 != HeaderLength) {
    return Damaged(Offset + std::min(Pair, HeaderLength - 8),
                   "block map does not end with its only 0,0 pair at the header end");
  }
  if (Overflow || Blocks != Length) {
    V.Problems.push_back({Offset + kFvBlockMapOffset,
                          "block map adds up to " + (Overflow ? "more than 2^64" : Hex(Blocks)) +
                              " bytes, but the volume length is " + Hex(Length)});
  }
  std::size_t FilesOffset = HeaderLength;
  if (const std::size_t Ext = U16(B, Offset + 52); Ext != 0) {
    if (Ext < HeaderLength || Ext > V.Length || V.Length - Ext < kFvExtHeaderMinSize) {
      return Damaged(Offset + 52, "extended header at " + Hex(Ext) + " lies outside the volume");
    }
    const std::size_t ExtSize = U32(B, Offset + Ext + 16);
    if (ExtSize < kFvExtHeaderMinSize || ExtSize > V.Length - Ext) {
      return Damaged(Offset + Ext + 16,
                     "extended header size " + Hex(ExtSize) + " does not fit the volume");
    }
    V.Name = Guid(B, Offset + Ext);
    FilesOffset = AlignUp(Ext + ExtSize, 8);
    if (FilesOffset > V.Length) {
      return Damaged(Offset + Ext + 16,
                     "extended header of " + Hex(ExtSize) + " bytes at " + Hex(Ext) +
                         " leaves no room for files: they would start at " + Hex(FilesOffset) +
                         ", past the volume's end at " + Hex(V.Length));
    }
  }
  V.FilesOffset = Offset + FilesOffset;
  if (GuidEqual(V.FileSystem, kFfs3Guid)) {
    V.Ffs3 = true;
  } else if (!GuidEqual(V.FileSystem, kFfs2Guid)) {
    V.Kind = GuidEqual(V.FileSystem, kNvStorageFileSystemGuid) ? VolumeKind::NonVolatileStore
                                                               : VolumeKind::OtherFileSystem;
    // The non-volatile data volume holds a variable store, or a fault-tolerant-write working
    // block whose signature starts its body.
    V.FaultTolerantWrite = V.Kind == VolumeKind::NonVolatileStore && FilesOffset <= V.Length &&
                           V.Length - FilesOffset >= 16 &&
                           GuidEqual(Guid(B, V.FilesOffset), kFaultTolerantWriteSignature);
    Read.Volume = std::move(V);
    return Read;
  }
  ParseFiles(B, V, W);
  CheckVolumeTopFile(V);
  SummariseProblems(V.Problems, "in the volume at " + Hex(Offset));
  Read.Volume = std::move(V);
  return Read;
}

} // namespace

void SummariseProblems(std::vector<Problem> &Problems, const std::string &Where) {
  // One problem over the limit is left alone, since a summary line would take the very place it
  // saves. Two over become one line that counts both.
  if (Problems.size() <= kMaxListedProblems + 1) {
    return;
  }
  const std::size_t More = Problems.size() - kMaxListedProblems;
  const std::size_t First = Problems[kMaxListedProblems].Offset;
  // Read before the list is cut, because the entry is gone afterwards.
  const std::size_t Last = Problems.back().Offset;
  Problems.resize(kMaxListedProblems);
  Problems.push_back({First, std::to_string(More) + " more problems " + Where + ", from " +
                                 Hex(First) + " to " + Hex(Last) + ": not listed"});
}

std::string VolumeKindText(const VolumeInfo &Volume) {
  switch (Volume.Kind) {
  case VolumeKind::Ffs:
    return Volume.Ffs3 ? "FFS3" : "FFS2";
  case VolumeKind::NonVolatileStore:
    return Volume.FaultTolerantWrite ? "non-volatile data (fault-tolerant-write area), not FFS"
                                     : "non-volatile data (variable store), not FFS";
  case VolumeKind::OtherFileSystem:
    return "file system {" + GuidToString(Volume.FileSystem) + "}, not FFS";
  case VolumeKind::Damaged:
    break;
  }
  return "damaged";
}

std::optional<VolumeInfo> ParseVolume(std::span<const std::uint8_t> Image, std::size_t Offset,
                                      Problem *Error) {
  std::size_t Budget = DecompressionBudget(Image.size());
  HeaderRead Read = ReadVolumeAt(Image, Offset, HeaderSum(Image), {0, &Budget});
  // A damaged volume counts as a failure here, although ScanImage lists it. Problems that leave
  // the header sound do not: they are returned inside the volume. Error is written only on failure
  // and may be null.
  if (!Read.Volume || Read.Volume->Kind == VolumeKind::Damaged) {
    if (Error) {
      *Error = std::move(Read.Error);
    }
    return std::nullopt;
  }
  return std::move(Read.Volume);
}

ImageScan ScanImage(std::span<const std::uint8_t> Image) {
  ImageScan Scan;
  Scan.Layout = ReadFlashLayout(Image);
  Scan.Problems = Scan.Layout.Problems;
  // Volumes lie in the BIOS span and end inside it.
  const Span Bios = Image.first(Scan.Layout.BiosOffset + Scan.Layout.BiosLength);
  // The view is cut only at the end and still starts at the image's first byte, so offsets found
  // in it are image offsets.
  HeaderSum Sums(Bios);
  std::size_t Budget = DecompressionBudget(Image.size());
  bool Prepared = false;
  std::size_t At = Scan.Layout.BiosOffset;
  std::vector<Problem> Stray;
  std::size_t Unlisted = 0;
  std::size_t LastUnlisted = 0;
  // Down to the last position that can hold the signature: a volume cut off inside its header
  // is reported as truncated rather than passed over.
  while (Bios.size() - At >= kFvHeaderSignatureOffset + 4) {
    if (U32(Bios, At + kFvHeaderSignatureOffset) != kFvSignature) {
      At += 16;
      continue;
    }
    if (!Prepared) {
      // Put off until the first signature turns up, so an image without one does not pay for the
      // sums.
      Sums.Prepare();
      Prepared = true;
    }
    // Past the listed problems, signatures that head no volume are only counted.
    const bool Quiet = Stray.size() > kMaxListedProblems;
    HeaderRead Read = ReadVolumeAt(Bios, At, Sums, {0, &Budget}, Quiet);
    if (Read.Volume) {
      const std::size_t Length = Read.Volume->Length;
      Scan.Volumes.push_back(std::move(*Read.Volume));
      // Compared with what is left, so At never passes the end, which would make the unsigned
      // difference in the loop condition wrap.
      if (Bios.size() - At <= AlignUp(Length, 16)) {
        break;
      }
      // Steps over the whole volume, damaged or not, so a signature inside it is not taken for
      // another top-level volume.
      At += AlignUp(Length, 16);
    } else {
      if (Quiet) {
        ++Unlisted;
        LastUnlisted = Read.Error.Offset;
      } else {
        Stray.push_back(std::move(Read.Error));
      }
      At += 16;
    }
  }
  if (Unlisted != 0) {
    // The last listed entry gives up its place to the summary, hence the one added to the count;
    // its own offset becomes the start of the range.
    Stray.back().What = std::to_string(Unlisted + 1) +
                        " more problems with a volume signature that heads no volume, from " +
                        Hex(Stray.back().Offset) + " to " + Hex(LastUnlisted) + ": not listed";
  }
  SummariseProblems(Stray, "with a volume signature that heads no volume");
  Scan.Problems.insert(Scan.Problems.end(), Stray.begin(), Stray.end());
  return Scan;
}

namespace {

void ShiftSections(std::vector<SectionInfo> &Sections, std::int64_t Delta) {
  const auto Move = [Delta](std::size_t &Offset) {
    Offset = static_cast<std::size_t>(static_cast<std::int64_t>(Offset) + Delta);
  };
  for (SectionInfo &Section : Sections) {
    Move(Section.Offset);
    Move(Section.DataOffset);
    if (Section.Opened != Opening::Decompressed) {
      ShiftSections(Section.Children, Delta);
      for (VolumeInfo &Nested : Section.Volumes) {
        ShiftOffsets(Nested, Delta);
      }
    }
  }
}

} // namespace

void ShiftOffsets(VolumeInfo &Volume, std::int64_t Delta) {
  const auto Move = [Delta](std::size_t &Offset) {
    Offset = static_cast<std::size_t>(static_cast<std::int64_t>(Offset) + Delta);
  };
  Move(Volume.Offset);
  Move(Volume.FilesOffset);
  for (Problem &P : Volume.Problems) {
    Move(P.Offset);
  }
  for (FileInfo &File : Volume.Files) {
    Move(File.Offset);
    for (Problem &P : File.Problems) {
      Move(P.Offset);
    }
    ShiftSections(File.Sections, Delta);
  }
}

std::string DecodeUtf16(std::span<const std::uint8_t> Text) {
  return DecodeUtf16In(Text, 0, Text.size());
}

LoneFile ReadFfsFile(std::span<const std::uint8_t> Bytes) {
  LoneFile Out;
  if (Bytes.size() < kFileHeaderSize) {
    Out.Problems.push_back({0, "an FFS file is at least its 24-byte header; these are " +
                                   std::to_string(Bytes.size()) + " bytes"});
    return Out;
  }
  VolumeInfo V;
  V.Length = Bytes.size();
  V.Ffs3 = true;
  Out.ErasePolarity = V.ErasePolarity = (Bytes[kFileStateOffset] & 0x80) != 0;
  std::size_t Budget = DecompressionBudget(Bytes.size());
  std::vector<FileInfo> Files;
  const std::size_t Step =
      ParseFile(Bytes, V, 0, Bytes.size(), Walk{0, &Budget}, Files, Out.Problems);
  if (!Files.empty()) {
    Out.File = std::move(Files.front());
  }
  if (Step != 0 && Step < Bytes.size()) {
    Out.Problems.push_back({Step, std::to_string(Bytes.size() - Step) +
                                      " byte(s) after the file's end (its size is " +
                                      std::to_string(Step) + ")"});
  }
  return Out;
}

const FileInfo *FindFile(const VolumeInfo &Volume, const EFI_GUID &Name) {
  for (const FileInfo &File : Volume.Files) {
    // Copies that are deleted or fail a checksum are passed over, so a later sound file of the
    // same name can still be found. Only this volume's own files are searched, not those of
    // volumes nested in them.
    if (File.Live && File.HeaderChecksumOk && File.DataChecksumOk && GuidEqual(File.Name, Name)) {
      return &File;
    }
  }
  return nullptr;
}

const SectionInfo *FindSection(const FileInfo &File, std::uint8_t Type) {
  // The level starts at 0 even for a file in a nested volume, so the search depth counts from the
  // file itself. The result is null when no section matches.
  return FindIn(File.Sections, Type, 0);
}

} // namespace quorvel::fv
