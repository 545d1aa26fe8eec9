/*
 * Implements the DNS-SD client calls for browse, resolve, address lookup and record query on top
 * of Avahi's threaded client. Each reference carries its query and a reply queue, and one shared
 * Engine owns the Avahi thread and client. The Engine starts each reference's Avahi lookup while
 * the daemon runs and stops it when the daemon goes away. Avahi callbacks turn events into Reply
 * values, push them onto the reference's queue and signal its eventfd. DNSServiceProcessResult
 * then pops one reply on the caller's thread and calls the caller's reply function. Resolves leave
 * IPv4 address hints that a following address lookup answers from at once.
 */
#include "platform/dnssd.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// How long to wait before trying the system bus again when it cannot be
// reached at all (avahi-client itself waits for the daemon on a reachable bus).
constexpr int kBusRetryMs = 1000;

// Chooses which Avahi object Start makes, and which reply function type DNSServiceProcessResult
// casts the callback to.
enum class Operation { kBrowse, kResolve, kAddrInfo, kQueryRecord };

// One reply as the caller's reply function receives it.
struct Reply {
    DNSServiceFlags flags = 0;
    uint32_t interface_index = 0;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    std::string name;    // browse: instance; resolve/query: full name; addr: host
    std::string type;    // browse
    std::string domain;  // browse
    std::string host;    // resolve
    // The port is kept in network byte order, as DNS-SD reply functions receive it.
    uint16_t port_network = 0;
    uint16_t rrtype = 0;
    uint16_t rrclass = 0;
    std::vector<unsigned char> data;  // TXT data or record data
    // Only address replies set this; without it the reply function gets a null sockaddr.
    bool has_address = false;
    sockaddr_in address{};
};

class Engine;

// An address a resolve learned stays usable this long for the address lookup
// that normally follows it at once; the lookup's own answer follows anyway.
constexpr std::chrono::milliseconds kAddressHintLifetime{2000};

// Builds the key for address hints by dropping trailing dots and lower-casing ASCII, so
// `Cam.Local.` and `cam.local` share one entry.
std::string HostKey(const char* host) {
    std::string key = host ? host : "";
    while (!key.empty() && key.back() == '.')
        key.pop_back();
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

struct DNSServiceRefOpaque {
    Operation operation = Operation::kBrowse;
    // The caller's reply function, stored untyped and cast back according to the operation.
    void* callback = nullptr;
    void* context = nullptr;
    // What to ask Avahi, fixed at creation.
    DNSServiceFlags flags = 0;
    // AVAHI_IF_UNSPEC when the caller asked for any interface.
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    std::string name;    // instance, host or full name
    std::string type;    // service type
    std::string domain;  // empty: the default domain
    // Address lookup only: stays AVAHI_PROTO_UNSPEC unless IPv4 or IPv6 alone was asked for.
    AvahiProtocol address_protocol = AVAHI_PROTO_UNSPEC;
    uint16_t rrtype = 0;
    uint16_t rrclass = 0;

    // Each Push adds one to the eventfd counter. DNSServiceProcessResult resets it only when it
    // takes the last queued reply, so the fd stays readable while anything is queued.
    int event_fd = -1;  // readable while `queue` holds a reply

    // Guarded by queue_mutex (producers: the Avahi thread; consumer: the
    // thread calling DNSServiceProcessResult).
    std::mutex queue_mutex;
    // Replies wait here in arrival order and are taken one per DNSServiceProcessResult call.
    std::deque<Reply> queue;

    // Touched only under the engine's poll lock (Avahi thread, or another
    // thread holding avahi_threaded_poll_lock).
    AvahiServiceBrowser* browser = nullptr;
    AvahiServiceResolver* resolver = nullptr;
    AvahiHostNameResolver* host_resolver = nullptr;
    // Query record: both slots are used for type ANY (TXT and SRV); otherwise only the first is.
    AvahiRecordBrowser* records[2] = {nullptr, nullptr};
    // Browse: instances reported as present, with the protocols (bit per
    // AvahiProtocol) Avahi currently sees them on. DNS-SD reports an instance
    // once per interface, Avahi once per interface and protocol.
    std::map<std::tuple<AvahiIfIndex, std::string, std::string, std::string>, unsigned> seen;
    // Set once the outage replies are pushed and cleared when the daemon returns, so each outage
    // is reported once.
    bool reported_not_running = false;
    // Address lookup: the IPv4 addresses already answered (network order).
    std::set<uint32_t> reported_addresses;

    // Keeps the shared engine, and with it the Avahi thread, alive as long as this reference
    // exists.
    std::shared_ptr<Engine> engine;

    // Runs on the Avahi thread, or under the poll lock in Add. The write makes the reference's fd
    // readable for the caller's event loop.
    void Push(Reply reply) {
        std::lock_guard<std::mutex> lock(queue_mutex);
        queue.push_back(std::move(reply));
        const uint64_t one = 1;
        // An eventfd write only fails when the counter would overflow, and it
        // is reset on every drain, so the result needs no handling.
        (void)!::write(event_fd, &one, sizeof one);
    }
};

namespace {

// Daemon, bus and network failures all read as the service not running, and invalid-input codes as
// a bad parameter. Any code not listed becomes unknown.
DNSServiceErrorType FromAvahiError(int error) {
    switch (error) {
        case AVAHI_OK:
            return kDNSServiceErr_NoError;
        case AVAHI_ERR_NO_DAEMON:
        case AVAHI_ERR_DISCONNECTED:
        case AVAHI_ERR_DBUS_ERROR:
        case AVAHI_ERR_BAD_STATE:
        case AVAHI_ERR_NO_NETWORK:
            return kDNSServiceErr_ServiceNotRunning;
        case AVAHI_ERR_TIMEOUT:
            return kDNSServiceErr_Timeout;
        case AVAHI_ERR_NO_MEMORY:
            return kDNSServiceErr_NoMemory;
        case AVAHI_ERR_NOT_FOUND:
            return kDNSServiceErr_NoSuchRecord;
        case AVAHI_ERR_INVALID_HOST_NAME:
        case AVAHI_ERR_INVALID_DOMAIN_NAME:
        case AVAHI_ERR_INVALID_TTL:
        case AVAHI_ERR_INVALID_RECORD:
        case AVAHI_ERR_INVALID_SERVICE_NAME:
        case AVAHI_ERR_INVALID_SERVICE_TYPE:
        case AVAHI_ERR_INVALID_PORT:
        case AVAHI_ERR_INVALID_KEY:
        case AVAHI_ERR_INVALID_ADDRESS:
        case AVAHI_ERR_INVALID_INTERFACE:
        case AVAHI_ERR_INVALID_PROTOCOL:
        case AVAHI_ERR_INVALID_FLAGS:
        case AVAHI_ERR_INVALID_ARGUMENT:
        case AVAHI_ERR_INVALID_OBJECT:
            return kDNSServiceErr_BadParam;
        case AVAHI_ERR_NOT_SUPPORTED:
            return kDNSServiceErr_Unsupported;
        default:
            return kDNSServiceErr_Unknown;
    }
}

// DNS-SD names end in a dot; Avahi's do not and want none.
std::string WithoutTrailingDot(const char* text) {
    std::string s = text ? text : "";
    // A lone "." and an escaped final dot (`\.`) are kept; `_x._tcp.` becomes `_x._tcp`.
    if (s.size() > 1 && s.back() == '.' && s[s.size() - 2] != '\\')
        s.pop_back();
    return s;
}

std::string WithTrailingDot(const char* text) {
    std::string s = text ? text : "";
    // Empty or null text becomes ".".
    if (s.empty() || s.back() != '.')
        s.push_back('.');
    return s;
}

std::vector<unsigned char> SerializeTxt(AvahiStringList* txt) {
    // The call with no buffer only returns the size needed. An empty list gives an empty vector
    // and no second call.
    const size_t size = avahi_string_list_serialize(txt, nullptr, 0);
    std::vector<unsigned char> data(size);
    if (size > 0)
        avahi_string_list_serialize(txt, data.data(), size);
    return data;
}

void BrowseCallback(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent,
                    const char*, const char*, const char*, AvahiLookupResultFlags, void*);
void ResolveCallback(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent,
                     const char*, const char*, const char*, const char*, const AvahiAddress*,
                     uint16_t, AvahiStringList*, AvahiLookupResultFlags, void*);
void HostCallback(AvahiHostNameResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent,
                  const char*, const AvahiAddress*, AvahiLookupResultFlags, void*);
void RecordCallback(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent,
                    const char*, uint16_t, uint16_t, const void*, size_t, AvahiLookupResultFlags,
                    void*);

// The one Avahi connection of the process, alive while any reference is.
class Engine {
public:
    static std::shared_ptr<Engine> Acquire() {
        // The weak pointer lets the engine die with its last reference; the next Acquire then
        // builds a new one.
        static std::mutex mutex;
        static std::weak_ptr<Engine> current;
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<Engine> engine = current.lock();
        if (!engine) {
            engine.reset(new Engine());
            // A failed construction is not remembered, so the next call tries again; Create then
            // reports no memory.
            if (!engine->poll_)
                return nullptr;
            current = engine;
        }
        return engine;
    }

    // The thread is stopped first, then the retry timer and client are freed, and only then the
    // poll they belong to.
    ~Engine() {
        if (!poll_)
            return;
        // Joins the Avahi thread; no callback runs after this.
        avahi_threaded_poll_stop(poll_);
        if (retry_)
            avahi_threaded_poll_get(poll_)->timeout_free(retry_);
        if (client_)
            avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }

    // Registers the reference and starts it when the daemon is there.
    void Add(DNSServiceRefOpaque* ref) {
        avahi_threaded_poll_lock(poll_);
        refs_.insert(ref);
        // Done under the poll lock, so the Avahi thread cannot start or stop the reference while
        // it is half registered. Without a running daemon a browse gets its outage reply at once.
        if (running_)
            Start(ref);
        else
            ReportNotRunning(ref);
        avahi_threaded_poll_unlock(poll_);
    }

    void Remove(DNSServiceRefOpaque* ref) {
        avahi_threaded_poll_lock(poll_);
        // Once this returns no callback can reach ref any more, so the caller may free it.
        refs_.erase(ref);
        Stop(ref);
        avahi_threaded_poll_unlock(poll_);
    }

private:
    Engine() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_)
            return;
        // Connect runs before the thread starts, so the first client callbacks happen on the
        // constructing thread.
        Connect();
        if (avahi_threaded_poll_start(poll_) < 0) {
            if (client_)
                avahi_client_free(client_);
            client_ = nullptr;
            avahi_threaded_poll_free(poll_);
            poll_ = nullptr;
        }
    }

    // Avahi thread (or before it starts). NO_FAIL: while the daemon is away
    // the client waits in CONNECTING and comes up when the daemon appears.
    void Connect() {
        int error = 0;
        // The client callback may already fire inside this call and set client_; on failure the
        // assignment leaves client_ null.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                   &Engine::ClientCallback, this, &error);
        // Without a client, as when the system bus cannot be reached, a retry is armed kBusRetryMs
        // later.
        if (!client_)
            ScheduleReconnect();
    }

    void ScheduleReconnect() {
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        struct timeval when {};
        avahi_elapse_time(&when, kBusRetryMs, 0);
        // A single retry timer is reused: an existing one is moved to the new time instead of a
        // second one being made.
        if (retry_)
            api->timeout_update(retry_, &when);
        else
            retry_ = api->timeout_new(api, &when, &Engine::RetryCallback, this);
    }

    // Frees the client whose failure led to the retry before making a new one, since it could not
    // be freed in its own callback.
    static void RetryCallback(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<Engine*>(userdata);
        // Disarmed first so the timer does not fire again; Connect may arm it anew.
        self->Disarm(timeout);
        if (self->client_) {
            avahi_client_free(self->client_);
            self->client_ = nullptr;
        }
        self->Connect();
    }

    void Disarm(AvahiTimeout* timeout) {
        // A null time switches the timeout off but keeps it allocated; it is freed only in the
        // destructor.
        avahi_threaded_poll_get(poll_)->timeout_update(timeout, nullptr);
    }

    static void ClientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Engine*>(userdata);
        // Called from inside avahi_client_new, before it has returned.
        self->client_ = client;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
            case AVAHI_CLIENT_S_REGISTERING:
            case AVAHI_CLIENT_S_COLLISION:
                // Only the change from not running to running starts the references, so a later
                // REGISTERING or COLLISION state does nothing more.
                if (!self->running_) {
                    self->running_ = true;
                    for (DNSServiceRefOpaque* ref : self->refs_) {
                        ref->reported_not_running = false;
                        self->Start(ref);
                    }
                }
                break;
            case AVAHI_CLIENT_CONNECTING:
                // CONNECTING here means the daemon went away and the client is waiting for it to
                // come back.
                self->Lost();
                break;
            case AVAHI_CLIENT_FAILURE:
                self->Lost();
                // The client cannot be freed inside its own callback; a new one
                // is made from the timer, which also covers a bus that is gone.
                self->ScheduleReconnectSoon();
                break;
        }
    }

    void ScheduleReconnectSoon() {
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        struct timeval when {};
        // Zero delay makes the retry fire on the next loop turn, outside the client callback.
        avahi_elapse_time(&when, 0, 0);
        if (retry_)
            api->timeout_update(retry_, &when);
        else
            retry_ = api->timeout_new(api, &when, &Engine::RetryCallback, this);
    }

    void Lost() {
        running_ = false;
        // Every reference is stopped so no Avahi object of the lost client is kept, but only
        // browses get a reply.
        for (DNSServiceRefOpaque* ref : refs_) {
            Stop(ref);
            ReportNotRunning(ref);
        }
    }

    // A browse reference withdraws what it reported (nothing can vouch for it
    // any more) and says the daemon is missing, once per outage.
    void ReportNotRunning(DNSServiceRefOpaque* ref) {
        if (ref->operation != Operation::kBrowse || ref->reported_not_running)
            return;
        ref->reported_not_running = true;
        Reply error;
        error.error = kDNSServiceErr_ServiceNotRunning;
        ref->Push(std::move(error));
        // After the error, each instance still counted as present gets a removal reply with flags
        // 0, so the caller's list empties.
        for (const auto& [key, protocols] : ref->seen) {
            (void)protocols;
            Reply gone;
            gone.interface_index = static_cast<uint32_t>(std::get<0>(key));
            gone.name = std::get<1>(key);
            gone.type = std::get<2>(key);
            gone.domain = std::get<3>(key);
            ref->Push(std::move(gone));
        }
        ref->seen.clear();
    }

    void Start(DNSServiceRefOpaque* ref) {
        // An empty domain is passed as null, which lets Avahi use its default domain.
        const char* domain = ref->domain.empty() ? nullptr : ref->domain.c_str();
        const AvahiLookupFlags lookup{};
        bool ok = true;
        switch (ref->operation) {
            case Operation::kBrowse:
                ref->browser = avahi_service_browser_new(client_, ref->interface,
                                                         AVAHI_PROTO_UNSPEC, ref->type.c_str(),
                                                         domain, lookup, BrowseCallback, ref);
                ok = ref->browser != nullptr;
                break;
            case Operation::kResolve:
                // The resolve asks for IPv4 addresses (AVAHI_PROTO_INET) so that ResolveCallback
                // can leave an address hint.
                ref->resolver = avahi_service_resolver_new(
                    client_, ref->interface, AVAHI_PROTO_UNSPEC, ref->name.c_str(),
                    ref->type.c_str(), domain, AVAHI_PROTO_INET, AvahiLookupFlags(0),
                    ResolveCallback, ref);
                ok = ref->resolver != nullptr;
                break;
            case Operation::kAddrInfo:
                ref->host_resolver = avahi_host_name_resolver_new(
                    client_, ref->interface, AVAHI_PROTO_UNSPEC, ref->name.c_str(),
                    ref->address_protocol, lookup, HostCallback, ref);
                ok = ref->host_resolver != nullptr;
                // A fresh hint from a resolve is pushed right away; HostCallback then suppresses
                // the host resolver's own answer for the same address.
                if (ok)
                    AnswerFromHint(ref);
                break;
            case Operation::kQueryRecord: {
                // Avahi refuses type ANY; the two records a service has serve it.
                const uint16_t types[2] = {ref->rrtype == kDNSServiceType_ANY
                                               ? uint16_t{kDNSServiceType_TXT}
                                               : ref->rrtype,
                                           kDNSServiceType_SRV};
                // Example: rrtype ANY creates two browsers, for TXT and then SRV; any other type
                // creates one.
                const int count = ref->rrtype == kDNSServiceType_ANY ? 2 : 1;
                for (int i = 0; i < count && ok; ++i) {
                    ref->records[i] = avahi_record_browser_new(
                        client_, ref->interface, AVAHI_PROTO_UNSPEC, ref->name.c_str(),
                        ref->rrclass, types[i], lookup, RecordCallback, ref);
                    ok = ref->records[i] != nullptr;
                }
                break;
            }
        }
        // A failed create yields one error reply carrying the client's last error. Objects made
        // before it stay until Stop.
        if (!ok) {
            Reply error;
            error.error = FromAvahiError(avahi_client_errno(client_));
            ref->Push(std::move(error));
        }
    }

    // Frees whatever exists and nulls every pointer, so a second call, or a call on a reference
    // never started, does nothing.
    static void Stop(DNSServiceRefOpaque* ref) {
        if (ref->browser)
            avahi_service_browser_free(ref->browser);
        if (ref->resolver)
            avahi_service_resolver_free(ref->resolver);
        if (ref->host_resolver)
            avahi_host_name_resolver_free(ref->host_resolver);
        for (AvahiRecordBrowser*& record : ref->records) {
            if (record)
                avahi_record_browser_free(record);
            record = nullptr;
        }
        ref->browser = nullptr;
        ref->resolver = nullptr;
        ref->host_resolver = nullptr;
    }

    AvahiThreadedPoll* poll_ = nullptr;
    // The rest: Avahi thread, or under the poll lock.
    AvahiClient* client_ = nullptr;
    AvahiTimeout* retry_ = nullptr;
    bool running_ = false;
    // Every registered reference; Lost and ClientCallback walk it to stop and restart them.
    std::set<DNSServiceRefOpaque*> refs_;

public:
    // Resolves ask Avahi for the host's IPv4 address too (Avahi gets it in the
    // same step); the address lookup that follows answers from it at once
    // instead of waiting for a second round through the daemon. Poll lock.
    struct AddressHint {
        uint32_t address = 0;
        std::chrono::steady_clock::time_point when;
    };
    // Keyed by interface and normalised host name, and guarded by the poll lock like the other
    // members.
    std::map<std::pair<AvahiIfIndex, std::string>, AddressHint> hints;

    void Hint(AvahiIfIndex interface, const char* host, uint32_t address) {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = hints.begin(); it != hints.end();) {
            // Entries older than kAddressHintLifetime are dropped before the new one is stored, so
            // the map stays small.
            it = now - it->second.when > kAddressHintLifetime ? hints.erase(it) : std::next(it);
        }
        hints[{interface, HostKey(host)}] = AddressHint{address, now};
    }

private:
    void AnswerFromHint(DNSServiceRefOpaque* ref) {
        // Hints hold IPv4 addresses only, so an IPv6-only lookup never uses them.
        if (ref->address_protocol == AVAHI_PROTO_INET6)
            return;
        const auto it = hints.find({ref->interface, HostKey(ref->name.c_str())});
        if (it == hints.end() ||
            std::chrono::steady_clock::now() - it->second.when > kAddressHintLifetime)
            return;
        Reply reply;
        reply.flags = kDNSServiceFlagsAdd;
        reply.interface_index = static_cast<uint32_t>(ref->interface);
        reply.name = WithTrailingDot(ref->name.c_str());
        reply.has_address = true;
        reply.address.sin_family = AF_INET;
        reply.address.sin_addr.s_addr = it->second.address;
        // Recorded so that HostCallback does not report the same address a second time.
        ref->reported_addresses.insert(it->second.address);
        ref->Push(std::move(reply));
    }
};

// The callbacks below run on the Avahi thread with the poll lock held.

void BrowseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                    AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                    AvahiLookupResultFlags, void* userdata) {
    auto* ref = static_cast<DNSServiceRefOpaque*>(userdata);
    // A failure becomes a reply with only the error set; the browser itself is left for Stop to
    // free.
    if (event == AVAHI_BROWSER_FAILURE) {
        Reply error;
        error.error = FromAvahiError(avahi_client_errno(avahi_service_browser_get_client(browser)));
        ref->Push(std::move(error));
        return;
    }
    // Other browser events, such as all-for-now or cache-exhausted, give no reply.
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
        return;
    const auto key =
        std::make_tuple(interface, std::string(name ? name : ""), std::string(type ? type : ""),
                        std::string(domain ? domain : ""));
    // AVAHI_PROTO_INET is 0 and INET6 is 1, so each protocol has its own bit. Example: NEW on IPv4
    // then IPv6 gives 0b01 then 0b11 and a single add reply. REMOVE on IPv4 leaves 0b10 and gives
    // no reply, and REMOVE on IPv6 clears it and gives the removal.
    const unsigned bit = 1u << (protocol & 7);
    // operator[] makes an empty entry for an unseen key; a REMOVE on such a key erases it again
    // without a reply.
    unsigned& protocols = ref->seen[key];
    const bool was_present = protocols != 0;
    if (event == AVAHI_BROWSER_NEW)
        protocols |= bit;
    else
        protocols &= ~bit;
    const bool present = protocols != 0;
    if (!present)
        ref->seen.erase(key);
    if (was_present == present)
        return;
    Reply reply;
    reply.flags = present ? DNSServiceFlags{kDNSServiceFlagsAdd} : DNSServiceFlags{0};
    reply.interface_index = static_cast<uint32_t>(interface);
    // The instance name keeps Avahi's form; only type and domain get the trailing dot that DNS-SD
    // uses.
    reply.name = std::get<1>(key);
    reply.type = WithTrailingDot(type);
    reply.domain = WithTrailingDot(domain);
    ref->Push(std::move(reply));
}

std::string FullName(const char* name, const char* type, const char* domain) {
    char full[AVAHI_DOMAIN_NAME_MAX] = {};
    // A name that cannot be joined gives an empty full name.
    if (avahi_service_name_join(full, sizeof full, name, type, domain) < 0)
        return std::string();
    return WithTrailingDot(full);
}

void ResolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                     AvahiResolverEvent event, const char* name, const char* type,
                     const char* domain, const char* host_name, const AvahiAddress* address,
                     uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* ref = static_cast<DNSServiceRefOpaque*>(userdata);
    Reply reply;
    // A negative (unspecified) interface is reported as 0.
    reply.interface_index = static_cast<uint32_t>(interface < 0 ? 0 : interface);
    if (event == AVAHI_RESOLVER_FAILURE) {
        reply.error =
            FromAvahiError(avahi_client_errno(avahi_service_resolver_get_client(resolver)));
        // On failure the name is built from what was asked, with `local` standing for the default
        // domain.
        reply.name = FullName(ref->name.c_str(), ref->type.c_str(),
                              ref->domain.empty() ? "local" : ref->domain.c_str());
        ref->Push(std::move(reply));
        return;
    }
    reply.name = FullName(name, type, domain);
    reply.host = WithTrailingDot(host_name);
    // Avahi gives the port in host order, while DNS-SD reply functions take network order.
    reply.port_network = htons(port);
    reply.data = SerializeTxt(txt);
    // Only an IPv4 address on a real interface becomes a hint, stored under the key that
    // AnswerFromHint looks up.
    if (address && address->proto == AVAHI_PROTO_INET && interface >= 0)
        ref->engine->Hint(interface, host_name, address->data.ipv4.address);
    ref->Push(std::move(reply));
}

void HostCallback(AvahiHostNameResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                  AvahiResolverEvent event, const char* name, const AvahiAddress* address,
                  AvahiLookupResultFlags, void* userdata) {
    auto* ref = static_cast<DNSServiceRefOpaque*>(userdata);
    Reply reply;
    reply.interface_index = static_cast<uint32_t>(interface < 0 ? 0 : interface);
    // Falls back to the name that was asked when Avahi gives none.
    reply.name = WithTrailingDot(name ? name : ref->name.c_str());
    if (event == AVAHI_RESOLVER_FAILURE) {
        reply.error =
            FromAvahiError(avahi_client_errno(avahi_host_name_resolver_get_client(resolver)));
        ref->Push(std::move(reply));
        return;
    }
    if (!address || address->proto != AVAHI_PROTO_INET)
        return;  // IPv6 answers are left to a caller that asks for them
    // Answered already from the resolve's address.
    if (!ref->reported_addresses.insert(address->data.ipv4.address).second)
        return;
    reply.flags = kDNSServiceFlagsAdd;
    reply.has_address = true;
    reply.address.sin_family = AF_INET;
    reply.address.sin_addr.s_addr = address->data.ipv4.address;
    ref->Push(std::move(reply));
}

void RecordCallback(AvahiRecordBrowser* browser, AvahiIfIndex interface, AvahiProtocol,
                    AvahiBrowserEvent event, const char* name, uint16_t clazz, uint16_t type,
                    const void* rdata, size_t size, AvahiLookupResultFlags, void* userdata) {
    auto* ref = static_cast<DNSServiceRefOpaque*>(userdata);
    Reply reply;
    reply.interface_index = static_cast<uint32_t>(interface < 0 ? 0 : interface);
    if (event == AVAHI_BROWSER_FAILURE) {
        reply.error = FromAvahiError(avahi_client_errno(avahi_record_browser_get_client(browser)));
        reply.name = WithTrailingDot(ref->name.c_str());
        ref->Push(std::move(reply));
        return;
    }
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
        return;
    // A record larger than the reply can describe is not a record DNS allows.
    if (size > 0xFFFF)
        return;
    // NEW gives an add reply, and REMOVE gives one with flags 0.
    reply.flags =
        event == AVAHI_BROWSER_NEW ? DNSServiceFlags{kDNSServiceFlagsAdd} : DNSServiceFlags{0};
    reply.name = WithTrailingDot(name);
    reply.rrtype = type;
    reply.rrclass = clazz;
    const auto* bytes = static_cast<const unsigned char*>(rdata);
    // Empty record data leaves data empty, which DNSServiceProcessResult passes on as a null
    // pointer.
    if (bytes && size > 0)
        reply.data.assign(bytes, bytes + size);
    ref->Push(std::move(reply));
}

// On success the reference belongs to *out until DNSServiceRefDeallocate. On failure it is
// destroyed here and *out is not written.
DNSServiceErrorType Create(DNSServiceRef* out, std::unique_ptr<DNSServiceRefOpaque> ref) {
    ref->engine = Engine::Acquire();
    if (!ref->engine)
        return kDNSServiceErr_NoMemory;
    // Non-blocking, so the drain read in DNSServiceProcessResult never hangs.
    ref->event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ref->event_fd < 0)
        return kDNSServiceErr_NoMemory;
    // Registered only once the eventfd exists, because Add may push a reply at once.
    ref->engine->Add(ref.get());
    *out = ref.release();
    return kDNSServiceErr_NoError;
}

AvahiIfIndex ToAvahiInterface(uint32_t index) {
    // The DNS-SD any-interface index maps to Avahi's unspecified interface; other indexes pass
    // through as they are.
    return index == kDNSServiceInterfaceIndexAny ? AVAHI_IF_UNSPEC
                                                 : static_cast<AvahiIfIndex>(index);
}

}  // namespace

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char* regtype,
                                     const char* domain, DNSServiceBrowseReply callBack,
                                     void* context) {
    if (!sdRef || !regtype || !callBack)
        return kDNSServiceErr_BadParam;
    auto ref = std::make_unique<DNSServiceRefOpaque>();
    ref->operation = Operation::kBrowse;
    ref->callback = reinterpret_cast<void*>(callBack);
    ref->context = context;
    ref->flags = flags;
    ref->interface = ToAvahiInterface(interfaceIndex);
    ref->type = WithoutTrailingDot(regtype);
    ref->domain = domain ? WithoutTrailingDot(domain) : std::string();
    // Checked after the trailing dot is removed, in the dotless form Avahi uses.
    if (!avahi_is_valid_service_type_generic(ref->type.c_str()))
        return kDNSServiceErr_BadParam;
    return Create(sdRef, std::move(ref));
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context) {
    if (!sdRef || !name || !regtype || !callBack)
        return kDNSServiceErr_BadParam;
    auto ref = std::make_unique<DNSServiceRefOpaque>();
    ref->operation = Operation::kResolve;
    ref->callback = reinterpret_cast<void*>(callBack);
    ref->context = context;
    ref->flags = flags;
    ref->interface = ToAvahiInterface(interfaceIndex);
    // Unlike the type and domain, the instance name is stored exactly as given.
    ref->name = name;
    ref->type = WithoutTrailingDot(regtype);
    ref->domain = domain ? WithoutTrailingDot(domain) : std::string();
    if (!avahi_is_valid_service_name(name) ||
        !avahi_is_valid_service_type_generic(ref->type.c_str()))
        return kDNSServiceErr_BadParam;
    return Create(sdRef, std::move(ref));
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char* hostname, DNSServiceGetAddrInfoReply callBack,
                                          void* context) {
    if (!sdRef || !hostname || !callBack)
        return kDNSServiceErr_BadParam;
    auto ref = std::make_unique<DNSServiceRefOpaque>();
    ref->operation = Operation::kAddrInfo;
    ref->callback = reinterpret_cast<void*>(callBack);
    ref->context = context;
    ref->flags = flags;
    ref->interface = ToAvahiInterface(interfaceIndex);
    ref->name = WithoutTrailingDot(hostname);
    // Any other protocol value, including none or both, leaves AVAHI_PROTO_UNSPEC.
    if (protocol == kDNSServiceProtocol_IPv4)
        ref->address_protocol = AVAHI_PROTO_INET;
    else if (protocol == kDNSServiceProtocol_IPv6)
        ref->address_protocol = AVAHI_PROTO_INET6;
    // Either a fully qualified or a plain domain name is accepted.
    if (!avahi_is_valid_fqdn(ref->name.c_str()) && !avahi_is_valid_domain_name(ref->name.c_str()))
        return kDNSServiceErr_BadParam;
    return Create(sdRef, std::move(ref));
}

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, const char* fullname,
                                          uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack, void* context) {
    if (!sdRef || !fullname || !callBack)
        return kDNSServiceErr_BadParam;
    auto ref = std::make_unique<DNSServiceRefOpaque>();
    ref->operation = Operation::kQueryRecord;
    ref->callback = reinterpret_cast<void*>(callBack);
    ref->context = context;
    ref->flags = flags;
    ref->interface = ToAvahiInterface(interfaceIndex);
    ref->name = WithoutTrailingDot(fullname);
    ref->rrtype = rrtype;
    ref->rrclass = rrclass;
    if (!avahi_is_valid_domain_name(ref->name.c_str()))
        return kDNSServiceErr_BadParam;
    return Create(sdRef, std::move(ref));
}

dnssd_sock_t DNSServiceRefSockFD(DNSServiceRef sdRef) {
    // The eventfd is readable while replies are waiting; a null reference gives -1.
    return sdRef ? sdRef->event_fd : -1;
}

// Takes one reply, blocking until one arrives, and hands it to the reply function of the
// reference's operation.
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
    if (!sdRef)
        return kDNSServiceErr_BadParam;
    Reply reply;
    bool more = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(sdRef->queue_mutex);
            if (!sdRef->queue.empty()) {
                reply = std::move(sdRef->queue.front());
                sdRef->queue.pop_front();
                // more later sets kDNSServiceFlagsMoreComing, telling the caller that further
                // replies are already queued.
                more = !sdRef->queue.empty();
                if (!more) {
                    // Taking the last reply resets the eventfd counter, so the fd reads as idle
                    // until the next Push.
                    uint64_t count = 0;
                    (void)!::read(sdRef->event_fd, &count, sizeof count);
                }
                break;
            }
        }
        // Nothing pending: wait for a reply, as a blocking read would.
        pollfd pfd{sdRef->event_fd, POLLIN, 0};
        // An interrupted poll loops back to check the queue again; any other poll failure ends the
        // call without a reply.
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR)
            return kDNSServiceErr_Unknown;
    }
    if (more)
        reply.flags |= kDNSServiceFlagsMoreComing;

    // The reply function may deallocate the reference: nothing below touches it.
    void* const context = sdRef->context;
    const uint32_t iface = reply.interface_index;
    switch (sdRef->operation) {
        case Operation::kBrowse:
            reinterpret_cast<DNSServiceBrowseReply>(sdRef->callback)(
                sdRef, reply.flags, iface, reply.error, reply.name.c_str(), reply.type.c_str(),
                reply.domain.c_str(), context);
            break;
        case Operation::kResolve: {
            // TXT data longer than 65535 bytes cannot be described; give none.
            const bool fits = reply.data.size() <= 0xFFFF;
            reinterpret_cast<DNSServiceResolveReply>(sdRef->callback)(
                sdRef, reply.flags, iface, reply.error, reply.name.c_str(), reply.host.c_str(),
                reply.port_network, fits ? static_cast<uint16_t>(reply.data.size()) : 0,
                fits ? reply.data.data() : nullptr, context);
            break;
        }
        case Operation::kAddrInfo:
            reinterpret_cast<DNSServiceGetAddrInfoReply>(sdRef->callback)(
                sdRef, reply.flags, iface, reply.error, reply.name.c_str(),
                reply.has_address ? reinterpret_cast<const sockaddr*>(&reply.address) : nullptr, 0,
                context);
            break;
        case Operation::kQueryRecord:
            // Record data never exceeds 65535 bytes because RecordCallback drops larger records,
            // so the cast keeps the full length.
            reinterpret_cast<DNSServiceQueryRecordReply>(sdRef->callback)(
                sdRef, reply.flags, iface, reply.error, reply.name.c_str(), reply.rrtype,
                reply.rrclass, static_cast<uint16_t>(reply.data.size()),
                reply.data.empty() ? nullptr : reply.data.data(), 0, context);
            break;
    }
    return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
    if (!sdRef)
        return;
    // Takes back the ownership that Create released.
    std::unique_ptr<DNSServiceRefOpaque> ref(sdRef);
    // Stopped under the poll lock before the fd is closed, so no callback can push to a closed
    // eventfd.
    ref->engine->Remove(ref.get());
    ::close(ref->event_fd);
    // The engine (and its thread) goes with the last reference.
}

// Counts length-prefixed items, and data whose last item runs past txtLen counts as 0. Example:
// the bytes 3 'a' '=' '1' 0 with txtLen 5 give two items, the second one empty.
uint16_t TXTRecordGetCount(uint16_t txtLen, const void* txtRecord) {
    if (!txtRecord)
        return 0;
    const auto* p = static_cast<const uint8_t*>(txtRecord);
    size_t offset = 0;
    uint16_t count = 0;
    while (offset < txtLen) {
        offset += 1 + p[offset];
        ++count;
    }
    return offset > txtLen ? 0 : count;
}

DNSServiceErrorType TXTRecordGetItemAtIndex(uint16_t txtLen, const void* txtRecord,
                                            uint16_t itemIndex, uint16_t keyBufLen, char* key,
                                            uint8_t* valueLen, const void** value) {
    if (!txtRecord || !key || !valueLen || !value)
        return kDNSServiceErr_BadParam;
    const auto* p = static_cast<const uint8_t*>(txtRecord);
    size_t offset = 0;
    uint16_t index = 0;
    while (offset < txtLen) {
        const size_t length = p[offset];
        const size_t start = offset + 1;
        if (start + length > txtLen)
            break;  // an item that runs past the data is not an item
        if (index == itemIndex) {
            const uint8_t* item = p + start;
            const void* eq = std::memchr(item, '=', length);
            // The key ends at the first '='; an item without '=' is all key and has no value.
            const size_t key_length =
                eq ? static_cast<size_t>(static_cast<const uint8_t*>(eq) - item) : length;
            // keyBufLen must hold the key plus its terminator, so a 3-byte key needs 4.
            if (key_length + 1 > keyBufLen)
                return kDNSServiceErr_NoMemory;
            std::memcpy(key, item, key_length);
            key[key_length] = '\0';
            // The value points into txtRecord itself. `a=` gives a non-null value of length 0,
            // while `a` gives a null value.
            if (eq) {
                *value = static_cast<const uint8_t*>(eq) + 1;
                *valueLen = static_cast<uint8_t>(length - key_length - 1);
            } else {
                *value = nullptr;
                *valueLen = 0;
            }
            return kDNSServiceErr_NoError;
        }
        offset = start + length;
        ++index;
    }
    // Reached when itemIndex lies past the last whole item.
    return kDNSServiceErr_Invalid;
}
