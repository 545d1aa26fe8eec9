// The DNS-SD layer where no daemon can be reached (no rig needed): a browse
// still gives a reference whose descriptor turns readable with an error
// reply, a reference may end itself from its reply, bad arguments are refused.

#include <gtest/gtest.h>

#include <poll.h>

#include "platform/dnssd.h"
#include "tests/support/temp_dir.h"

namespace {

struct BrowseResult {
    int replies = 0;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    bool deallocate = false;
};

void OnBrowse(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType error, const char*,
              const char*, const char*, void* context) {
    auto* result = static_cast<BrowseResult*>(context);
    ++result->replies;
    result->error = error;
    if (result->deallocate)
        DNSServiceRefDeallocate(ref);
}

bool Readable(int fd, int timeout_ms) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, timeout_ms) == 1;
}

class DnssdWithoutDaemon : public ::testing::Test {
protected:
    orvo_test::TempDir dir_;
    // A system bus nobody listens on: no avahi-daemon can answer.
    orvo_test::ScopedEnv bus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_.path() + "/no_bus"};
};

TEST_F(DnssdWithoutDaemon, BrowseReportsServiceNotRunningOnItsDescriptor) {
    for (const bool deallocate_in_reply : {false, true}) {
        SCOPED_TRACE(deallocate_in_reply);
        BrowseResult result;
        result.deallocate = deallocate_in_reply;
        DNSServiceRef ref = nullptr;
        ASSERT_EQ(DNSServiceBrowse(&ref, 0, kDNSServiceInterfaceIndexAny, "_cw-cameraman._tcp",
                                   nullptr, OnBrowse, &result),
                  kDNSServiceErr_NoError);
        ASSERT_NE(ref, nullptr);
        const int fd = DNSServiceRefSockFD(ref);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Readable(fd, 5000));
        EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
        EXPECT_EQ(result.replies, 1);
        EXPECT_EQ(result.error, kDNSServiceErr_ServiceNotRunning);
        if (deallocate_in_reply)
            continue;  // the reply ended the reference itself
        // Said once per outage, not on every retry.
        EXPECT_FALSE(Readable(fd, 1500));
        DNSServiceRefDeallocate(ref);
    }
}

TEST_F(DnssdWithoutDaemon, BadArgumentsAreRefused) {
    DNSServiceRef ref = nullptr;
    BrowseResult result;
    EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, "not a type", nullptr, OnBrowse, &result),
              kDNSServiceErr_BadParam);
    EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, nullptr, nullptr, OnBrowse, &result),
              kDNSServiceErr_BadParam);
    EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, "_cw-cameraman._tcp", nullptr, nullptr, &result),
              kDNSServiceErr_BadParam);
    EXPECT_EQ(DNSServiceProcessResult(nullptr), kDNSServiceErr_BadParam);
    EXPECT_EQ(DNSServiceRefSockFD(nullptr), -1);
    DNSServiceRefDeallocate(nullptr);
}

}  // namespace
