// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

std::string trim(std::string_view s);  // ASCII and Unicode-less white space at both ends
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Double-quoted with backslash escapes, as the error texts write names (%q).
std::string goQuote(std::string_view s);
std::string toHex(const unsigned char* data, size_t n);
std::string base64Encode(std::string_view data);
bool base64Decode(std::string_view text, std::string& out);
// True when word occurs in s delimited by non-word characters or the ends
// (word characters: ASCII letters, digits, underscore).
bool containsWord(std::string_view s, std::string_view word);

}  // namespace korvane
