// Reader for string tables in the .strings text format:
//
//   /* comment */
//   // comment
//   "key" = "value";
//
// Quoted texts may use the escapes \" \\ \n \t \r and \uXXXX (UTF-16 code units; a surrogate
// pair makes one character). A malformed entry is skipped up to the end of its line and reading
// goes on with the next line; nothing in the input can make the reader fail.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvanta {

using StringsTable = std::unordered_map<std::string, std::string>;

// The entries of a table text. When a key appears twice, the later entry wins.
StringsTable parseStrings(std::string_view text);

// The entries of a table file; nothing when the file cannot be read.
std::optional<StringsTable> readStringsFile(const std::filesystem::path& file);

}  // namespace orvanta
