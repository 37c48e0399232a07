// Lists the playback devices as the program's real sound backend sees them, in its order, each
// with the kind of ALSA device behind its name ("NULL" for one that plays to nobody, "IOPLUG"
// for a plugin such as the sound server's), then the one the sound system prefers:
//   <name>\t<kind>
//   preferred\t<name>
#include "platform/WavePortAudio.h"

#include <alsa/asoundlib.h>

#include <cstdio>

int main() {
    platform::PortAudioSystem sys;
    for (const auto& name : sys.OutputDevices()) {
        const char* kind = "-";
        snd_pcm_t* pcm = nullptr;
        if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0) {
            kind = snd_pcm_type_name(snd_pcm_type(pcm));
            snd_pcm_close(pcm);
        }
        std::printf("%s\t%s\n", name.c_str(), kind);
    }
    std::printf("preferred\t%s\n", sys.PreferredOutput().c_str());
    return 0;
}
