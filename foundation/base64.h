// Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string Base64Encode(const uint8_t* data, size_t len);
// Returns false on a character outside the alphabet or bad padding.
bool Base64Decode(const std::string& text, std::string* out);
