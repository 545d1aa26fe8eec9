#pragma once
// The camera records discovery builds: what DNS-SD delivered about one
// instance and what its TXT record says, one class per camera family.

#include <QHostAddress>
#include <QMap>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>

#include <cstdint>
#include <optional>

namespace bonjour {

using TxtMap = QMap<QString, QString>;

// Activity flag bits, the same for every kind.
enum ActivityFlag : uint32_t {
    kActivityRecording = 1u << 0,
    kActivityStreaming = 1u << 1,
    kActivityNdiMode = 1u << 2,
    kActivityStudioMode = 1u << 3,
    kActivityWirelessWebcam = 1u << 4,
    kActivityWiredWebcam = 1u << 5,
    kActivityMulticam = 1u << 6,
    kActivitySrtMode = 1u << 7,
};

class QCameraServiceData {
public:
    QCameraServiceData() = default;
    QCameraServiceData(const QCameraServiceData&) = default;
    QCameraServiceData& operator=(const QCameraServiceData&) = default;
    virtual ~QCameraServiceData() = default;

    // Applies a TXT record. Throws std::runtime_error (and logs it) when the
    // display name is missing; the record then keeps every value it had.
    virtual void UpdateTxtRecord(const TxtMap& txt) = 0;
    // Which camera kind (0 camera, 1 multicam host, 2 broadcaster) this is.
    virtual int kind() const = 0;

    QString activityText() const;
    bool isStreamingActive() const;
    QString busyMessage() const;
    bool isHevcCapable() const { return hevc_capable_; }
    // For the debug log.
    QString description() const;

    const QString& identifier() const { return identifier_; }
    const QString& serviceName() const { return service_name_; }
    const QString& displayName() const { return display_name_; }
    const QString& serviceType() const { return service_type_; }
    const QString& domain() const { return domain_; }
    uint32_t interfaceIndex() const { return interface_index_; }
    const QString& hostTarget() const { return host_target_; }
    const QString& fullName() const { return full_name_; }
    const QHostAddress& cameraAddress() const { return camera_address_; }
    const QHostAddress& localAddress() const { return local_address_; }
    uint16_t port() const { return port_; }
    uint32_t modelIndex() const { return model_index_; }
    int32_t battery() const { return battery_; }
    uint32_t announcementCount() const { return announcement_count_; }
    uint32_t activityFlags() const { return activity_flags_; }
    bool isPasswordProtected() const { return password_protected_; }
    const TxtMap& txtRecord() const { return txt_; }

    void setServiceName(const QString& name) { service_name_ = name; }
    void setServiceType(const QString& type) { service_type_ = type; }
    void setDomain(const QString& domain) { domain_ = domain; }
    void setInterfaceIndex(uint32_t index) { interface_index_ = index; }
    void setHostTarget(const QString& host) { host_target_ = host; }
    void setFullName(const QString& name) { full_name_ = name; }
    void setCameraAddress(const QHostAddress& address) { camera_address_ = address; }
    void setLocalAddress(const QHostAddress& address) { local_address_ = address; }
    void setPort(uint16_t port) { port_ = port; }
    void addAnnouncement() { ++announcement_count_; }

protected:
    QString identifier_;
    QString service_name_;
    QString display_name_;
    QString service_type_;
    QString domain_;
    uint32_t interface_index_ = 0;
    QString host_target_;
    QString full_name_;
    QHostAddress camera_address_;
    QHostAddress local_address_;
    uint16_t port_ = 0;
    uint32_t model_index_ = 0;
    bool hevc_capable_ = false;
    int32_t battery_ = 0;
    uint32_t announcement_count_ = 0;
    uint32_t activity_flags_ = 0;
    bool password_protected_ = false;
    TxtMap txt_;
};

class QOrvoServiceData final : public QCameraServiceData {
public:
    void UpdateTxtRecord(const TxtMap& txt) override;
    int kind() const override { return 0; }

    uint32_t firmwareMajor() const { return fw_major_; }
    uint32_t firmwareMinor() const { return fw_minor_; }
    uint32_t firmwarePatch() const { return fw_patch_; }
    const QString& serialNumber() const { return serial_; }
    bool isProtocolTooOld() const { return protocol_too_old_; }
    bool isProtocolTooNew() const { return protocol_too_new_; }

private:
    uint32_t fw_major_ = 0;
    uint32_t fw_minor_ = 0;
    uint32_t fw_patch_ = 0;
    QString serial_;
    bool protocol_too_old_ = false;
    bool protocol_too_new_ = false;
};

// The multicam host and the broadcaster read the same steps under their own keys.
class QHubServiceData : public QCameraServiceData {
public:
    const QString& operatingSystem() const { return os_; }

protected:
    struct Keys {
        const char* id;
        const char* os;
        const char* battery;
        const char* name;
    };
    // The shared steps; throws part-way when the display name is missing, so
    // callers apply it to a copy.
    void Apply(const TxtMap& txt, const Keys& keys, const QString& missing_name_text);

    QString os_ = QStringLiteral("undefined");
};

class QDideviveServiceData final : public QHubServiceData {
public:
    void UpdateTxtRecord(const TxtMap& txt) override;
    int kind() const override { return 1; }
};

class QCorvinServiceData final : public QHubServiceData {
public:
    void UpdateTxtRecord(const TxtMap& txt) override;
    int kind() const override { return 2; }
};

}  // namespace bonjour

using QCameraService = QSharedPointer<bonjour::QCameraServiceData>;
Q_DECLARE_METATYPE(QCameraService)

namespace bonjour {

// A new record of the kind's class, or null for a kind that has none.
QCameraService CreateServiceData(int kind);

// The service type a kind browses ("_cw-cameraman._tcp", ...), empty for others.
QString ServiceTypeOfKind(int kind);

// Registers QCameraService with the meta-type system (idempotent).
void RegisterCameraServiceMetaType();

// TXT record data as a key -> value map: every well-formed item with a
// non-empty key; a key given twice keeps its first value; an item without
// "=" maps to an empty text. Bytes that are not UTF-8 become replacement
// characters.
TxtMap TxtRecordToMap(uint16_t length, const void* data);

// The port of SRV record data (big-endian at byte 4), or nothing for data
// too short to hold one.
std::optional<uint16_t> SrvRecordPort(uint16_t length, const void* data);

}  // namespace bonjour
