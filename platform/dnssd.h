#pragma once
// The DNS-SD client calls the discovery code uses, with their usual names,
// flags, error codes and meanings, served by the system's avahi-daemon
// through avahi-client.
//
// Each reference has a descriptor that becomes readable while a reply is
// pending; DNSServiceProcessResult delivers one pending reply on the calling
// thread (waiting for one if none is pending), so a QSocketNotifier on
// DNSServiceRefSockFD drives a reference from the Qt event loop. Avahi's own
// work runs on one private thread shared by all references; it hands replies
// over through per-reference queues.
//
// Differences from other DNS-SD implementations that callers may notice:
// - A record query of type ANY (255) is served as a TXT query plus an SRV
//   query under the one reference (Avahi refuses ANY).
// - While avahi-daemon (or the system bus) is missing, a browse reference
//   delivers one error reply (kDNSServiceErr_ServiceNotRunning); when the
//   daemon goes away, it first withdraws every instance it has reported.
//   Every reference starts over by itself once the daemon is back.

#include <cstdint>

struct sockaddr;

typedef struct DNSServiceRefOpaque* DNSServiceRef;
typedef uint32_t DNSServiceFlags;
typedef uint32_t DNSServiceProtocol;
typedef int32_t DNSServiceErrorType;
typedef int dnssd_sock_t;

enum : DNSServiceFlags {
    kDNSServiceFlagsMoreComing = 0x1,
    kDNSServiceFlagsAdd = 0x2,
    kDNSServiceFlagsForceMulticast = 0x400,
    kDNSServiceFlagsTimeout = 0x10000,
};

enum : uint32_t { kDNSServiceInterfaceIndexAny = 0 };

enum : DNSServiceProtocol {
    kDNSServiceProtocol_IPv4 = 0x01,
    kDNSServiceProtocol_IPv6 = 0x02,
};

enum : uint16_t {
    kDNSServiceType_TXT = 16,
    kDNSServiceType_SRV = 33,
    kDNSServiceType_ANY = 255,
    kDNSServiceClass_IN = 1,
};

enum : DNSServiceErrorType {
    kDNSServiceErr_NoError = 0,
    kDNSServiceErr_Unknown = -65537,
    kDNSServiceErr_NoSuchName = -65538,
    kDNSServiceErr_NoMemory = -65539,
    kDNSServiceErr_BadParam = -65540,
    kDNSServiceErr_BadReference = -65541,
    kDNSServiceErr_BadState = -65542,
    kDNSServiceErr_Unsupported = -65544,
    kDNSServiceErr_Invalid = -65549,
    kDNSServiceErr_NoSuchRecord = -65554,
    kDNSServiceErr_ServiceNotRunning = -65563,
    kDNSServiceErr_Timeout = -65568,
};

typedef void (*DNSServiceBrowseReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                      const char* serviceName, const char* regtype,
                                      const char* replyDomain, void* context);

// port is in network byte order; txtRecord holds txtLen bytes of TXT data.
typedef void (*DNSServiceResolveReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                       const char* fullname, const char* hosttarget, uint16_t port,
                                       uint16_t txtLen, const unsigned char* txtRecord,
                                       void* context);

typedef void (*DNSServiceGetAddrInfoReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                           uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                           const char* hostname, const struct sockaddr* address,
                                           uint32_t ttl, void* context);

typedef void (*DNSServiceQueryRecordReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                           uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                           const char* fullname, uint16_t rrtype, uint16_t rrclass,
                                           uint16_t rdlen, const void* rdata, uint32_t ttl,
                                           void* context);

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char* regtype,
                                     const char* domain, DNSServiceBrowseReply callBack,
                                     void* context);

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context);

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char* hostname, DNSServiceGetAddrInfoReply callBack,
                                          void* context);

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, const char* fullname,
                                          uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack, void* context);

dnssd_sock_t DNSServiceRefSockFD(DNSServiceRef sdRef);
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef);
// Stops the operation; no reply is delivered after it returns. Safe to call
// from inside the reference's own reply function.
void DNSServiceRefDeallocate(DNSServiceRef sdRef);

// TXT record data: a sequence of items, each a length byte and that many
// bytes "key=value", "key" or "key=". Malformed data counts 0 items.
uint16_t TXTRecordGetCount(uint16_t txtLen, const void* txtRecord);
// key receives the NUL-terminated key (kDNSServiceErr_NoMemory when it does
// not fit in keyBufLen); value points into txtRecord, or is null for an item
// without "=".
DNSServiceErrorType TXTRecordGetItemAtIndex(uint16_t txtLen, const void* txtRecord,
                                            uint16_t itemIndex, uint16_t keyBufLen, char* key,
                                            uint8_t* valueLen, const void** value);
