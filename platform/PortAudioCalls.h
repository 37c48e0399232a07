#pragma once
// The PortAudio calls the sound backend makes, gathered so that a test can stand in for them
// and see how they interleave across threads: PortAudio itself is built without the checks a
// thread sanitizer needs.
#include <portaudio.h>

namespace platform {

struct PortAudioCalls {
    PaError (*initialize)() = Pa_Initialize;
    PaError (*terminate)() = Pa_Terminate;
    PaDeviceIndex (*deviceCount)() = Pa_GetDeviceCount;
    const PaDeviceInfo* (*deviceInfo)(PaDeviceIndex) = Pa_GetDeviceInfo;
    PaDeviceIndex (*defaultOutput)() = Pa_GetDefaultOutputDevice;
    PaDeviceIndex (*defaultInput)() = Pa_GetDefaultInputDevice;
    PaError (*formatSupported)(const PaStreamParameters*, const PaStreamParameters*,
                               double) = Pa_IsFormatSupported;
    PaError (*openStream)(PaStream**, const PaStreamParameters*, const PaStreamParameters*, double,
                          unsigned long, PaStreamFlags, PaStreamCallback*, void*) = Pa_OpenStream;
    PaError (*startStream)(PaStream*) = Pa_StartStream;
    PaError (*stopStream)(PaStream*) = Pa_StopStream;
    PaError (*closeStream)(PaStream*) = Pa_CloseStream;
};

} // namespace platform
