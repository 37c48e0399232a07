// Lists the playback devices as the program's real sound backend sees them, in its order, each
// with the kind of ALSA device behind its name ("NULL" for one that plays to nobody, "IOPLUG"
// for a plugin such as the sound server's) and the way the program plays it ("server" on the
// sound server itself, "alsa" through ALSA), then the one the sound system prefers:
//   <name>\t<kind>\t<way>
//   preferred\t<name>
#include "platform/WavePortAudio.h"

#include <alsa/asoundlib.h>

#include <cstdio>

int main() {
    platform::PortAudioSystem sys;
    const auto names = sys.OutputDevices();
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        const std::string& name = names[static_cast<std::size_t>(i)];
        const char* kind = "-";
        snd_pcm_t* pcm = nullptr;
        if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0) {
            kind = snd_pcm_type_name(snd_pcm_type(pcm));
            snd_pcm_close(pcm);
        }
        std::printf("%s\t%s\t%s\n", name.c_str(), kind,
                    sys.OnSoundServer(true, i) ? "server" : "alsa");
    }
    std::printf("preferred\t%s\n", sys.PreferredOutput().c_str());
    return 0;
}
