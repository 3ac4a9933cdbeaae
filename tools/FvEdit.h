// What `fv insert`, `fv remove` and `fv replace` share with `boot --insert-module`: the options
// turned into the editor's, the rebase for execute in place wired in, and the report of an edit.
#pragma once

#include "tools/Commands.h"

#include "fv/FvEditor.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::tool {

// --flash-base (a number; the image must fit below 2^64), else nothing: the image's flash
// layout (fv/FlashLayout.h) then maps it.
std::optional<std::uint64_t> FlashBaseOption(const std::optional<std::string> &Text,
                                             std::size_t ImageSize);
// The image's flash layout with --flash-base applied.
fv::FlashLayout LayoutOption(const std::optional<std::string> &Text, const fv::ImageScan &Scan,
                             std::size_t ImageSize);
// How a command says which mapping it used: "flash mapping: descriptor, BIOS region ...".
std::string MappingLine(const fv::FlashLayout &Layout);
nlohmann::ordered_json MappingJson(const fv::FlashLayout &Layout);

// The editor's options from the command line's; Rebase on unless NoRebase. Throws InputError.
fv::PlaceOptions PlaceOptionsFrom(const FvEditOptions &Options, std::size_t ImageSize);

// Runs the edit on the bytes, with every refusal an InputError naming ImageName or FfsName.
fv::EditResult EditImage(FvEditKind Kind, const std::string &ImageName,
                         std::span<const std::uint8_t> Image, const std::string &Guid,
                         const std::string &FfsName, std::span<const std::uint8_t> Ffs,
                         const fv::PlaceOptions &Place);

// Each warning is labelled with why the edit went ahead: "--force", or what the caller says.
std::string EditText(FvEditKind Kind, const fv::EditResult &Result, const std::string &Guid,
                     const std::string &WarningLabel = "--force");
nlohmann::ordered_json EditJson(FvEditKind Kind, const fv::EditResult &Result,
                                const std::string &Guid);

} // namespace quorvel::tool
