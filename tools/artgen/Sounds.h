// The program's sounds: 8 kHz, 16-bit, mono.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

namespace artgen {

// The samples of a sound kind of the catalogue ("ring", "ringback", "chime", "greeting");
// empty for an unknown kind.
std::vector<int16_t> Synthesise(const QString& kind);

bool WriteWav(const QString& path, const std::vector<int16_t>& samples);

} // namespace artgen
