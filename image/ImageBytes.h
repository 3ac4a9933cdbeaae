// Internal to image/: bounds-checked little-endian reads of an image file, shared by the PE and TE
// readers.
#pragma once

#include "image/PeImage.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace quorvel::image::detail {

class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> Bytes) : Bytes_(Bytes) {}

  bool Has(std::size_t Offset, std::size_t Length) const {
    return Offset <= Bytes_.size() && Length <= Bytes_.size() - Offset;
  }
  std::uint64_t Le(std::size_t Offset, std::size_t Width) const {
    std::uint64_t Value = 0;
    for (std::size_t I = 0; I < Width; I++) {
      Value |= static_cast<std::uint64_t>(Bytes_[Offset + I]) << (8 * I);
    }
    return Value;
  }
  std::uint16_t U16(std::size_t Offset) const { return static_cast<std::uint16_t>(Le(Offset, 2)); }
  std::uint32_t U32(std::size_t Offset) const { return static_cast<std::uint32_t>(Le(Offset, 4)); }
  std::uint64_t U64(std::size_t Offset) const { return Le(Offset, 8); }
  std::string Name8(std::size_t Offset) const {
    std::string Name;
    for (std::size_t I = 0; I < 8 && Bytes_[Offset + I] != 0; I++) {
      Name.push_back(static_cast<char>(Bytes_[Offset + I]));
    }
    return Name;
  }
  std::string CString(std::size_t Offset) const {
    std::string Text;
    while (Offset < Bytes_.size() && Bytes_[Offset] != 0) {
      Text.push_back(static_cast<char>(Bytes_[Offset++]));
    }
    return Text;
  }

private:
  std::span<const std::uint8_t> Bytes_;
};

inline std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

void ReadRelocations(const Reader &In, PeImage &Image);

inline constexpr std::size_t kSectionHeaderSize = 40;

// One 40-byte section header at At, which the caller has checked lies in the file. RawOffset is
// the header's PointerToRawData as it stands (a TE image moves it by its stripped size).
inline Section ReadSectionHeader(const Reader &In, std::size_t At) {
  Section S;
  S.Name = In.Name8(At);
  S.VirtualSize = In.U32(At + 8);
  S.VirtualAddress = In.U32(At + 12);
  S.RawSize = In.U32(At + 16);
  S.RawOffset = In.U32(At + 20);
  S.Characteristics = In.U32(At + 36);
  return S;
}

} // namespace quorvel::image::detail
