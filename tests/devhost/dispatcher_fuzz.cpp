// Fuzz target for the service's request dispatcher: any local user can send
// it anything. Each input is a sequence of requests dispatched in turn
// against one service state, starting empty:
//
//   repeat: u16 little-endian length | that many request bytes
//
// (a length past the end takes what is left). Install requests may name the
// INF files prepared under /tmp/orvo-devhost-fuzz/ (see PrepareFiles), so the
// seeds reach install, enumeration, rename and removal. Every answer must be
// a well-formed pipe message.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "orvo-devhost/service/command_dispatcher.h"
#include "orvo-devhost/service/device_registry.h"
#include "orvo-devhost/service/device_setup.h"
#include "orvo-devhost/service/driver_host.h"
#include "orvo-devhost/service/event_sink.h"

namespace {

constexpr char kFolder[] = "/tmp/orvo-devhost-fuzz";

constexpr char kVideoInf[] =
    "[Version]\nClass=Camera\nClassGuid={ca3e7ab9-b4c3-4ae6-8251-579ef933890f}\n"
    "DriverVer=05/16/2023,0.8.2.0\n[Manufacturer]\n%M%=S,NTamd64\n[S.NTamd64]\n"
    "%D%=Dev,orvovideocamera\n[Dev.NT.Services]\nAddService=OrvoVideoCamera,0x2,Svc\n"
    "[Strings]\nM=\"Orvo Inc.\"\nD=\"Orvo Virtual Camera\"\n";
constexpr char kAudioInf[] =
    "[Version]\nClass=MEDIA\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n"
    "DriverVer=05/16/2023,0.8.2.0\n[Manufacturer]\n%M%=S,NTamd64\n[S.NTamd64]\n"
    "%D%=Dev,Root\\orvo_componentized_audio\n[Dev.NT.Services]\n"
    "AddService=orvovad_componentizedaudio,0x2,Svc\n"
    "[Strings]\nM=\"Orvo Inc.\"\nD=\"Orvo Virtual Audio Device\"\n";
constexpr char kOtherInf[] =
    "[Version]\nClass=Camera\nClassGuid={ca3e7ab9-b4c3-4ae6-8251-579ef933890f}\n"
    "[Manufacturer]\nX=M\n[M]\nOther=I,other\n[I.Services]\nAddService=othercam,2\n";

void WriteAtomically(const std::string& path, const char* text) {
    const std::string temporary = path + "." + std::to_string(::getpid());
    if (std::FILE* f = std::fopen(temporary.c_str(), "wb")) {
        std::fputs(text, f);
        std::fclose(f);
        std::rename(temporary.c_str(), path.c_str());
    }
}

// video.inf, audio.inf, other.inf, and the things an INF must not be:
// fifo.inf, link.inf (a symlink), dir.inf (a folder).
bool PrepareFiles() {
    ::mkdir(kFolder, 0755);
    const std::string folder = kFolder;
    WriteAtomically(folder + "/video.inf", kVideoInf);
    WriteAtomically(folder + "/audio.inf", kAudioInf);
    WriteAtomically(folder + "/other.inf", kOtherInf);
    ::mkfifo((folder + "/fifo.inf").c_str(), 0644);
    (void)!::symlink((folder + "/video.inf").c_str(), (folder + "/link.inf").c_str());
    ::mkdir((folder + "/dir.inf").c_str(), 0755);
    return true;
}

// Stand-ins that only remember what they serve; instance numbers ending in 7
// refuse to start, so devices with problem code 10 turn up too.
class RecordedDrivers final : public devhost::IDriverHost {
public:
    bool Start(const QString& id, vdev::DeviceKind, std::string*) override {
        if (id.endsWith(QLatin1Char('7')))
            return false;
        serving_.insert(id);
        return true;
    }
    void Stop(const QString& id) override { serving_.erase(id); }
    bool IsServing(const QString& id) const override { return serving_.count(id) != 0; }

private:
    std::set<QString> serving_;
};

class NoEvents final : public devhost::IEventSink {
public:
    void Report(platform::EventType, const std::string&) override {}
};

uint32_t U32At(const std::vector<uint8_t>& b, size_t o) {
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<uint32_t>(b[o + 3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool prepared = PrepareFiles();
    (void)prepared;

    devhost::DeviceRegistry registry{QString()};
    RecordedDrivers drivers;
    NoEvents events;
    devhost::DeviceSetup setup(&registry, &drivers, &events);
    devhost::CommandDispatcher dispatcher(&setup);
    const devhost::ClientIdentity client{::getuid(), ::getgid(), {}};

    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t length = static_cast<size_t>(data[pos] | (data[pos + 1] << 8));
        pos += 2;
        if (length > size - pos)
            length = size - pos;
        // A buffer of exactly the request's size, so a read past it is caught.
        const std::vector<uint8_t> request(data + pos, data + pos + length);
        pos += length;

        const std::vector<uint8_t> answer =
            dispatcher.Dispatch(request.data(), request.size(), client);
        if (answer.size() < 8 || answer.size() > 4096 || U32At(answer, 4) + 8u != answer.size()) {
            std::fprintf(stderr, "malformed answer of %zu bytes\n", answer.size());
            std::abort();
        }
    }
    return 0;
}
