// The camera records: how each family reads its TXT record, the activity
// texts and busy messages, the TXT and SRV data readers, and the choice of
// this PC's address on a camera's network.

#include <gtest/gtest.h>

#include <QNetworkAddressEntry>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dnssd.h"
#include "tests/support/log_capture.h"
#include "webcam/bonjour/bonjour_browser.h"
#include "webcam/bonjour/camera_service_data.h"

namespace bonjour {
namespace {

// Builds a TxtMap from UTF-8 literal pairs so each case can spell out its TXT record inline.
TxtMap Txt(std::initializer_list<std::pair<const char*, const char*>> items) {
    TxtMap map;
    for (const auto& [key, value] : items)
        map.insert(QString::fromUtf8(key), QString::fromUtf8(value));
    return map;
}

// One row of the Orvo table: the TXT map handed to UpdateTxtRecord, followed by the firmware
// triple, HEVC support, model index, protocol-age checks and activity bits the record must report.
struct OrvoCase {
    const char* what;
    TxtMap txt;
    uint32_t fw[3];
    bool hevc;
    uint32_t model;
    bool too_old;
    bool too_new;
    uint32_t flags;
};

TEST(OrvoServiceData, ReadsTxtRecord) {
    // Each row starts from this base: a display name and protocol version 2. A row that does not
    // touch the protocol therefore expects neither too old nor too new, and every row expects the
    // display name "Cam".
    const TxtMap base = Txt({{"camera_name", "Cam"}, {"webcam_protocol_version", "2"}});
    // Copies the base and inserts the row's extra keys. The protocol rows rely on an extra
    // webcam_protocol_version replacing the base value of 2.
    const auto with = [&](std::initializer_list<std::pair<const char*, const char*>> extra) {
        TxtMap map = base;
        for (const auto& [key, value] : extra)
            map.insert(QString::fromUtf8(key), QString::fromUtf8(value));
        return map;
    };
    // Worked rows: "1.17.12" gives {1,17,12} and "2.0" gives {2,0,0}, but a lone "7" or
    // non-numbers leave all zeros. An overflowing major part becomes 0 while 1 and 2 are kept. The
    // value 1024 has bit 10 set, which makes the camera HEVC capable; 1023 sets only bits 0 to 9.
    // A missing or garbage protocol counts as too old, 1 is too old and 3 is too new. The serial
    // codes 002, 004 and 200 give models 1, 2 and 3, and a four-character serial gives 0.
    const std::vector<OrvoCase> cases = {
        {"three-part firmware",
         with({{"fw_version", "1.17.12"}}),
         {1, 17, 12},
         false,
         0,
         false,
         false,
         0},
        {"two-part firmware", with({{"fw_version", "2.0"}}), {2, 0, 0}, false, 0, false, false, 0},
        {"one-part firmware", with({{"fw_version", "7"}}), {0, 0, 0}, false, 0, false, false, 0},
        {"firmware not numbers",
         with({{"fw_version", "a.b.c"}}),
         {0, 0, 0},
         false,
         0,
         false,
         false,
         0},
        {"firmware overflows",
         with({{"fw_version", "99999999999.1.2"}}),
         {0, 1, 2},
         false,
         0,
         false,
         false,
         0},
        {"features bit 10", with({{"features", "1024"}}), {0, 0, 0}, true, 0, false, false, 0},
        {"features without bit 10",
         with({{"features", "1023"}}),
         {0, 0, 0},
         false,
         0,
         false,
         false,
         0},
        {"features overflow",
         with({{"features", "99999999999999999999999"}}),
         {0, 0, 0},
         false,
         0,
         false,
         false,
         0},
        {"protocol missing", Txt({{"camera_name", "Cam"}}), {0, 0, 0}, false, 0, true, false, 0},
        {"protocol 1",
         with({{"webcam_protocol_version", "1"}}),
         {0, 0, 0},
         false,
         0,
         true,
         false,
         0},
        {"protocol 3",
         with({{"webcam_protocol_version", "3"}}),
         {0, 0, 0},
         false,
         0,
         false,
         true,
         0},
        {"protocol garbage",
         with({{"webcam_protocol_version", "two"}}),
         {0, 0, 0},
         false,
         0,
         true,
         false,
         0},
        {"serial 002", with({{"serial_number", "AB002XYZ"}}), {0, 0, 0}, false, 1, false, false, 0},
        {"serial 004", with({{"serial_number", "AB004"}}), {0, 0, 0}, false, 2, false, false, 0},
        {"serial 200", with({{"serial_number", "XX200YY"}}), {0, 0, 0}, false, 3, false, false, 0},
        {"serial 4 chars", with({{"serial_number", "AB00"}}), {0, 0, 0}, false, 0, false, false, 0},
        {"studio_mode 1", with({{"studio_mode", "1"}}), {0, 0, 0}, false, 0, false, false, 0},
        {"studio_mode 2",
         with({{"studio_mode", "2"}}),
         {0, 0, 0},
         false,
         0,
         false,
         false,
         kActivityStudioMode},
        {"flags need exactly true",
         with({{"recording", "True"}, {"streaming", "true"}}),
         {0, 0, 0},
         false,
         0,
         false,
         false,
         kActivityStreaming},
        {"every flag",
         with({{"recording", "true"},
               {"streaming", "true"},
               {"ndi_mode", "true"},
               {"studio_mode", "5"},
               {"wireless_webcam_mode", "true"},
               {"uvc_mode", "true"},
               {"didevive_mode", "true"},
               {"srt_mode", "true"}}),
         {0, 0, 0},
         false,
         0,
         false,
         false,
         0xFF},
    };
    // A fresh record per row keeps values from one row out of the next. txtRecord() must hand back
    // exactly the map that was applied.
    for (const OrvoCase& c : cases) {
        SCOPED_TRACE(c.what);
        QOrvoServiceData record;
        record.UpdateTxtRecord(c.txt);
        EXPECT_EQ(record.firmwareMajor(), c.fw[0]);
        EXPECT_EQ(record.firmwareMinor(), c.fw[1]);
        EXPECT_EQ(record.firmwarePatch(), c.fw[2]);
        EXPECT_EQ(record.isHevcCapable(), c.hevc);
        EXPECT_EQ(record.modelIndex(), c.model);
        EXPECT_EQ(record.isProtocolTooOld(), c.too_old);
        EXPECT_EQ(record.isProtocolTooNew(), c.too_new);
        EXPECT_EQ(record.activityFlags(), c.flags);
        EXPECT_EQ(record.displayName(), QStringLiteral("Cam"));
        EXPECT_EQ(record.txtRecord(), c.txt);
    }
}

// Two updates on one record show which values persist. An unknown serial code or a missing
// camera_charge keeps the earlier model and battery.
TEST(OrvoServiceData, SerialModelSticksAndBatteryPasswordRead) {
    QOrvoServiceData record;
    record.UpdateTxtRecord(Txt({{"camera_name", "Cam"},
                                {"serial_number", "AB004Z"},
                                {"camera_charge", "81"},
                                {"password_protected", "true"}}));
    EXPECT_EQ(record.modelIndex(), 2u);
    EXPECT_EQ(record.serialNumber(), QStringLiteral("AB004Z"));
    EXPECT_EQ(record.battery(), 81);
    EXPECT_TRUE(record.isPasswordProtected());
    // An unknown code and a missing charge leave the earlier values.
    record.UpdateTxtRecord(
        Txt({{"camera_name", "Cam"}, {"serial_number", "AB999Z"}, {"password_protected", "yes"}}));
    // Model index 2 from "AB004Z" survives the update that carries the unknown code 999.
    EXPECT_EQ(record.modelIndex(), 2u);
    EXPECT_EQ(record.battery(), 81);
    // password_protected is read again on each update and is true only for "true", so "yes" clears
    // it.
    EXPECT_FALSE(record.isPasswordProtected());
}

// For each of kinds 0 to 2, applies a good record and then one without the display name. The bad
// update must throw, log the same message and leave every value, the stored TXT map included, as
// the good update set it. The Orvo message also names the serial from the refused map.
TEST(ServiceData, MissingDisplayNameThrowsAndKeepsEveryValue) {
    struct Case {
        int kind;
        TxtMap good;
        TxtMap bad;
        std::string message;
    };
    // Kind 0 expects a QOrvoServiceData message, kind 1 a QDideviveServiceData message and kind 2
    // a QCorvinServiceData message. Each message carries the service name "inst" set below.
    const std::vector<Case> cases = {
        {0, Txt({{"camera_name", "Cam"}, {"fw_version", "1.2.3"}, {"recording", "true"}}),
         Txt({{"fw_version", "9.9.9"}, {"serial_number", "AB001"}, {"camera_name", ""}}),
         "QOrvoServiceData::UpdateTxtRecord: 'camera_name' is empty, serial=AB001, name=inst"},
        {1, Txt({{"didevive_name", "Hub"}, {"activity", "2"}, {"didevive_os", "Linux"}}),
         Txt({{"activity", "1"}, {"didevive_os", "Other"}}),
         "QDideviveServiceData::UpdateTxtRecord: 'didevive_name' is empty name=inst"},
        {2, Txt({{"broadcaster_name", "Box"}, {"enc_type", "2"}}), Txt({{"enc_type", "0"}}),
         "QCorvinServiceData::UpdateTxtRecord: 'broadcaster_name' is empty name=inst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The capture is made fresh per kind, so Contains only sees this iteration's log output.
        orvo_test::LogCapture log;
        QCameraService record = CreateServiceData(c.kind);
        ASSERT_TRUE(record);
        record->setServiceName(QStringLiteral("inst"));
        record->UpdateTxtRecord(c.good);
        const QString name = record->displayName();
        const uint32_t flags = record->activityFlags();
        const bool hevc = record->isHevcCapable();
        try {
            record->UpdateTxtRecord(c.bad);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_TRUE(log.Contains(c.message));
        EXPECT_EQ(record->displayName(), name);
        EXPECT_EQ(record->activityFlags(), flags);
        EXPECT_EQ(record->isHevcCapable(), hevc);
        EXPECT_EQ(record->txtRecord(), c.good);
        // Spot-checks a family-specific value from the refused map. Firmware major stays 1 rather
        // than 9, and kinds 1 and 2, read through QHubServiceData, keep an OS other than "Other".
        if (c.kind == 0) {
            EXPECT_EQ(record.staticCast<QOrvoServiceData>()->firmwareMajor(), 1u);
        } else {
            EXPECT_NE(record.staticCast<QHubServiceData>()->operatingSystem(),
                      QStringLiteral("Other"));
        }
    }
    // Kinds outside 0 to 2 yield an empty handle instead of a record.
    EXPECT_FALSE(CreateServiceData(3));
    EXPECT_FALSE(CreateServiceData(-1));
}

// Each family reads its own keys. The Didevive record takes its identifier from didevive_id and
// ignores broadcaster_id.
TEST(HubServiceData, BothFamiliesReadTheirOwnKeys) {
    QDideviveServiceData hub;
    hub.UpdateTxtRecord(Txt({{"didevive_name", "Hub"},
                             {"didevive_id", "H-1"},
                             {"didevive_os", "Windows"},
                             {"camera_charge", "40"},
                             {"activity", "130"},
                             {"enc_type", "3"},
                             {"password_protected", "true"},
                             {"broadcaster_id", "no"}}));
    EXPECT_EQ(hub.displayName(), QStringLiteral("Hub"));
    EXPECT_EQ(hub.identifier(), QStringLiteral("H-1"));
    EXPECT_EQ(hub.operatingSystem(), QStringLiteral("Windows"));
    EXPECT_EQ(hub.battery(), 40);
    // The activity value 130 (128 + 2) is stored as the flag bits unchanged.
    EXPECT_EQ(hub.activityFlags(), 130u);
    // enc_type 3 marks HEVC here, while enc_type 1 on the Corvin record below does not.
    EXPECT_TRUE(hub.isHevcCapable());
    EXPECT_TRUE(hub.isPasswordProtected());
    EXPECT_EQ(hub.modelIndex(), 4u);

    QCorvinServiceData box;
    box.UpdateTxtRecord(Txt({{"broadcaster_name", "Box"},
                             {"camera_charge", "40"},
                             {"battery_level", "12"},
                             {"enc_type", "1"}}));
    // With no OS key the Corvin record reports "undefined". Its identifier stays empty because no
    // ID key is given.
    EXPECT_EQ(box.operatingSystem(), QStringLiteral("undefined"));
    // battery_level 12 wins over camera_charge 40 for this family.
    EXPECT_EQ(box.battery(), 12);
    EXPECT_FALSE(box.isHevcCapable());
    EXPECT_EQ(box.identifier(), QString());
    // Both hub families report model index 4.
    EXPECT_EQ(box.modelIndex(), 4u);
}

// Maps activity bit combinations to the activity text, the streaming state and the busy message. A
// null busy entry skips the message check. The markers "wired", "wireless" and "multicam" pick
// fixed texts, and any other entry is a "mode|session" pair filled into kIsOn.
TEST(ServiceData, ActivityTextBusyMessageAndStreaming) {
    struct Case {
        uint32_t flags;
        const char* activity;
        bool streaming;
        const char* busy;
    };
    // The double space after the comma is part of the expected text and must match exactly.
    const char* kIsOn = "%1 is ON,  starting Wireless Webcam will interrupt the current %2.";
    const auto is_on = [&](const char* mode, const char* session) {
        return QString::fromLatin1(kIsOn).arg(QLatin1String(mode), QLatin1String(session));
    };
    // Priorities differ between the two outputs. NDI overrides studio mode and streaming and
    // clears the streaming state, SRT overrides recording, and wired webcam overrides recording
    // and wireless. With SRT and multicam together, the text is "SRT Mode" but the busy message is
    // the multicam one. "Muticam" is the text as the record spells it.
    const Case cases[] = {
        {0, "Ready", false, nullptr},
        {kActivityRecording, "Recording", false, "Recording|Recording"},
        {kActivityRecording | kActivitySrtMode, "SRT Mode", false, "SRT Mode|SRT session"},
        {kActivityStreaming, "Streaming", true, "Streaming|Streaming"},
        {kActivityStudioMode, "Studio Mode", true, "Studio Mode|Studio Mode session"},
        {kActivityStudioMode | kActivityNdiMode, "NDI Mode", false, "NDI Mode|NDI session"},
        {kActivityStreaming | kActivityNdiMode, "NDI Mode", false, "NDI Mode|NDI session"},
        {kActivityWiredWebcam | kActivityRecording, "Wired Webcam Mode", false, "wired"},
        {kActivityWirelessWebcam | kActivityWiredWebcam, "Wireless Webcam", false, "wired"},
        {kActivityWirelessWebcam | kActivityMulticam, "Muticam", false, "wireless"},
        {kActivityMulticam | kActivityStreaming, "Muticam", true, "multicam"},
        {kActivitySrtMode | kActivityMulticam, "SRT Mode", false, "multicam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        QDideviveServiceData record;
        // The first update carries no activity key and the second sets it, so the row's flags
        // arrive in an update over an existing record.
        record.UpdateTxtRecord(Txt({{"didevive_name", "Hub"}}));
        record.UpdateTxtRecord(
            Txt({{"didevive_name", "Hub"}, {"activity", QByteArray::number(c.flags).constData()}}));
        EXPECT_EQ(record.activityText(), QLatin1String(c.activity));
        EXPECT_EQ(record.isStreamingActive(), c.streaming);
        if (!c.busy)
            continue;
        const QString busy = QLatin1String(c.busy);
        if (busy == QLatin1String("wired")) {
            EXPECT_EQ(record.busyMessage(),
                      QStringLiteral("This Orvo is currently in Wired Webcam Mode.  Would you like "
                                     "to switch to Wireless?"));
        } else if (busy == QLatin1String("wireless")) {
            EXPECT_EQ(record.busyMessage(),
                      QStringLiteral("Connecting to the Orvo Webcam App will interrupt another "
                                     "active Webcam session"));
        } else if (busy == QLatin1String("multicam")) {
            EXPECT_EQ(record.busyMessage(),
                      QStringLiteral("Connecting to the Orvo Webcam App will interrupt the Orvo "
                                     "Didevive connection"));
        } else {
            // A pair such as "SRT Mode|SRT session" splits into the mode and the session that fill
            // %1 and %2.
            const QStringList parts = busy.split(QLatin1Char('|'));
            EXPECT_EQ(record.busyMessage(),
                      is_on(parts[0].toLatin1().constData(), parts[1].toLatin1().constData()));
        }
    }
}

// The description is checked character for character. It lists the service name, host, camera IP
// and port, and local IP, then the TXT entries in map order ("b" before "camera_name", not
// insertion order), each as key:value, ending with a blank line.
TEST(ServiceData, Description) {
    QOrvoServiceData record;
    record.setServiceName(QStringLiteral("Cam One"));
    record.setHostTarget(QStringLiteral("cam.local."));
    record.setCameraAddress(QHostAddress(QStringLiteral("198.18.0.9")));
    record.setLocalAddress(QHostAddress(QStringLiteral("198.18.0.1")));
    record.setPort(5000);
    record.UpdateTxtRecord(Txt({{"camera_name", "A"}, {"b", "2"}}));
    EXPECT_EQ(record.description(),
              QStringLiteral("Cam One \n hostname: cam.local.\n ip:198.18.0.9 port: 5000 ( local "
                             "ip 198.18.0.1 )\nTXT:\n b:2\ncamera_name:A\n\n"));
}

// Encodes TXT wire data: each item is preceded by one length byte. Every item used here is at most
// 252 bytes, so the length fits in that byte.
std::vector<uint8_t> TxtData(const std::vector<std::string>& items) {
    std::vector<uint8_t> data;
    for (const std::string& item : items) {
        data.push_back(static_cast<uint8_t>(item.size()));
        data.insert(data.end(), item.begin(), item.end());
    }
    return data;
}

// Eight items, the last empty, are all counted, but the map keeps five. The first camera_name
// wins, "flag" with no '=' maps to an empty value, "=nokey" and the empty item are dropped, and
// the invalid UTF-8 bytes 0xFF 0xFE decode to two characters.
TEST(TxtRecord, ReadsItemsFirstKeyWinsAndNeverPastTheEnd) {
    const std::string long_value(250, 'v');
    const std::vector<uint8_t> data =
        TxtData({"camera_name=One", "flag", "empty=", "=nokey", "camera_name=Two",
                 "x=" + long_value, std::string("bin=\xff\xfe", 6), ""});
    EXPECT_EQ(TXTRecordGetCount(static_cast<uint16_t>(data.size()), data.data()), 8);
    const TxtMap map = TxtRecordToMap(static_cast<uint16_t>(data.size()), data.data());
    EXPECT_EQ(map.value(QStringLiteral("camera_name")), QStringLiteral("One"));
    EXPECT_TRUE(map.contains(QStringLiteral("flag")));
    EXPECT_EQ(map.value(QStringLiteral("flag")), QString());
    EXPECT_EQ(map.value(QStringLiteral("empty")), QString());
    EXPECT_EQ(map.value(QStringLiteral("x")).size(), 250);
    EXPECT_EQ(map.value(QStringLiteral("bin")).size(), 2);  // two replacement characters
    EXPECT_FALSE(map.contains(QString()));
    EXPECT_EQ(map.size(), 5);

    // An item whose length runs past the data: nothing is read from it.
    std::vector<uint8_t> cut = TxtData({"a=1", "camera_name=Cam"});
    // The data is 4 + 16 = 20 bytes; cutting 3 leaves 17, so the second item claims 15 bytes where
    // only 12 remain. The count of 0 shows the whole record is rejected, not just its last item.
    cut.resize(cut.size() - 3);
    EXPECT_EQ(TXTRecordGetCount(static_cast<uint16_t>(cut.size()), cut.data()), 0);
    EXPECT_TRUE(TxtRecordToMap(static_cast<uint16_t>(cut.size()), cut.data()).isEmpty());
    EXPECT_TRUE(TxtRecordToMap(0, nullptr).isEmpty());

    // A key longer than the caller's buffer is refused, not cut.
    const std::vector<uint8_t> long_key = TxtData({std::string(200, 'k') + "=1"});
    char key[64];
    uint8_t value_length = 0;
    const void* value = nullptr;
    // The 202-byte key does not fit the 64-byte buffer, so the call reports NoMemory. Index 1 is
    // past the single item and reports Invalid.
    EXPECT_EQ(TXTRecordGetItemAtIndex(static_cast<uint16_t>(long_key.size()), long_key.data(), 0,
                                      sizeof key, key, &value_length, &value),
              kDNSServiceErr_NoMemory);
    EXPECT_EQ(TXTRecordGetItemAtIndex(static_cast<uint16_t>(long_key.size()), long_key.data(), 1,
                                      sizeof key, key, &value_length, &value),
              kDNSServiceErr_Invalid);
}

TEST(SrvRecord, PortOnlyFromCompleteData) {
    // The SRV layout here is two bytes of priority, two of weight, then the port big-endian at
    // bytes 4 and 5 (0x1F90 = 8080), then the target name. Six bytes suffice for the port; five do
    // not.
    const uint8_t srv[] = {0, 0, 0, 0, 0x1F, 0x90, 3, 'c', 'a', 'm', 0};
    EXPECT_EQ(SrvRecordPort(sizeof srv, srv), std::optional<uint16_t>(8080));
    EXPECT_EQ(SrvRecordPort(6, srv), std::optional<uint16_t>(8080));
    EXPECT_FALSE(SrvRecordPort(5, srv));
    EXPECT_FALSE(SrvRecordPort(0, nullptr));
}

// Picks this PC's address on the camera's network. IPv6 entries are skipped, and among IPv4
// entries whose subnet holds the camera the first wins.
TEST(LocalAddress, FirstIpv4EntryOnTheCamerasNetwork) {
    const auto entry = [](const char* ip, const char* mask) {
        QNetworkAddressEntry e;
        e.setIp(QHostAddress(QLatin1String(ip)));
        e.setNetmask(QHostAddress(QLatin1String(mask)));
        return e;
    };
    const QList<QNetworkAddressEntry> entries = {
        entry("fe80::1", "ffff:ffff:ffff:ffff::"), entry("10.0.0.5", "255.255.255.0"),
        entry("192.168.1.20", "255.255.255.0"), entry("192.168.1.21", "255.255.0.0")};
    EXPECT_EQ(ChooseLocalAddress(QHostAddress(QStringLiteral("192.168.1.77")), entries),
              QHostAddress(QStringLiteral("192.168.1.20")));
    EXPECT_EQ(ChooseLocalAddress(QHostAddress(QStringLiteral("192.168.7.7")), entries),
              QHostAddress(QStringLiteral("192.168.1.21")));
    EXPECT_TRUE(ChooseLocalAddress(QHostAddress(QStringLiteral("172.16.0.1")), entries).isNull());
    EXPECT_TRUE(ChooseLocalAddress(QHostAddress(QStringLiteral("10.0.0.5")), {}).isNull());
}

}  // namespace
}  // namespace bonjour
