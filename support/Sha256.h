#pragma once
// SHA-256 of a byte stream, printed as 64 lower-case hexadecimal digits: the digest that a
// published program file may carry beside its version.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/ByteStrings.h"

class TSha256 {
  public:
    TSha256();
    void Update(const void* data, std::size_t length);
    // Pads and gives the digest; the object must not be updated afterwards.
    std::array<std::uint8_t, 32> Final();

  private:
    void Block(const std::uint8_t* p);
    std::uint32_t fState[8];
    std::uint64_t fBits = 0;
    std::uint8_t fBuffer[64];
    std::size_t fUsed = 0;
};

std::string Sha256Hex(std::string_view bytes);
