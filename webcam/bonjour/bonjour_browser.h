#pragma once
// Discovery of one camera family by DNS-SD: the browser finds instances, a
// resolver per new instance reads its host, port and TXT record, an address
// notifier finds its IPv4 address and this PC's address on the same network,
// and a record monitor follows later TXT and port changes. All of it runs on
// the thread that owns the browser, driven by socket notifiers.

#include <QList>
#include <QMap>
#include <QMutex>
#include <QNetworkAddressEntry>
#include <QObject>
#include <QSet>
#include <QSocketNotifier>
#include <QString>

#include <cstdint>

#include "platform/dnssd.h"
#include "webcam/bonjour/camera_service_data.h"

namespace bonjour {

class QBonjourBrowser;

// The PC's address on the camera's network: the first IPv4 entry whose
// network (address AND netmask) holds the camera address; null when none does.
QHostAddress ChooseLocalAddress(const QHostAddress& camera,
                                const QList<QNetworkAddressEntry>& entries);

class QBonjourAddressNotifier : public QObject {
    Q_OBJECT
public:
    QBonjourAddressNotifier(QCameraService record, QBonjourBrowser* browser,
                            QObject* parent = nullptr);
    ~QBonjourAddressNotifier() override;

    bool Start();
    // No reply is handled after this; the object itself may go later.
    void Stop();
    // True when the lookup ended without an address on a network of this PC.
    bool failed() const { return failed_; }

signals:
    void ServiceAdded(const QString& name, QCameraService service);

public slots:
    void SocketReadyRead();

private:
    static void AddressReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                             DNSServiceErrorType error, const char* hostname,
                             const struct sockaddr* address, uint32_t ttl, void* context);

    QBonjourBrowser* const browser_;
    QCameraService record_;
    DNSServiceRef ref_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    bool failed_ = false;
};

class QBonjourResolver : public QObject {
    Q_OBJECT
public:
    QBonjourResolver(QCameraService record, QBonjourBrowser* browser, QObject* parent = nullptr);
    ~QBonjourResolver() override;

    bool Resolve();
    void Stop();
    const QCameraService& record() const { return record_; }
    // True once resolving ended without a usable answer (an error, a TXT
    // record without the display name, or no usable address): the next
    // announcement starts over.
    bool failed() const { return failed_ || (address_ && address_->failed()); }

public slots:
    void SocketReadyRead();

private:
    static void ResolveReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                             DNSServiceErrorType error, const char* fullname,
                             const char* hosttarget, uint16_t port, uint16_t txt_length,
                             const unsigned char* txt, void* context);

    QCameraService record_;
    QBonjourBrowser* const browser_;
    DNSServiceRef ref_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    QBonjourAddressNotifier* address_ = nullptr;  // a child; the latest lookup
    bool failed_ = false;
};

class QBonjourRecordMonitor : public QObject {
    Q_OBJECT
public:
    explicit QBonjourRecordMonitor(QCameraService record, QObject* parent = nullptr);
    ~QBonjourRecordMonitor() override;

    bool Monitor();
    void Stop();

signals:
    void ServiceUpdated(const QString& name, QCameraService service);

public slots:
    void SocketReadyRead();

private:
    static void QueryRecordReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                                 DNSServiceErrorType error, const char* fullname, uint16_t rrtype,
                                 uint16_t rrclass, uint16_t rdlen, const void* rdata, uint32_t ttl,
                                 void* context);

    QCameraService record_;
    DNSServiceRef ref_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
};

class QBonjourBrowser : public QObject {
    Q_OBJECT
public:
    explicit QBonjourBrowser(QObject* parent = nullptr);
    ~QBonjourBrowser() override;

    // Starts browsing one service type for records of `kind`; false (after
    // emitting error) when DNS-SD refused to start.
    bool browse(const QString& service_type, int32_t kind);

    int32_t kind() const { return kind_; }
    // The fully resolved cameras; callable from any thread.
    QMap<QString, QCameraService> services() const;

signals:
    void error(int code);
    void ServiceAdded(const QString& name, const QString& custom_name);
    void ServiceRemoved(const QString& name);
    void ServiceUpdated(const QString& name);

public slots:
    void OnServiceAdded(const QString& name, QCameraService service);
    void OnServiceUpdated(const QString& name, QCameraService service);
    void SocketReadyRead();

private:
    static void BrowseReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                            DNSServiceErrorType error, const char* name, const char* type,
                            const char* domain, void* context);
    void DropResolver(const QString& name);
    void DropMonitor(const QString& name);

    DNSServiceRef ref_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    int32_t kind_ = -1;

    mutable QMutex mutex_;
    QMap<QString, QCameraService> services_;  // guarded by mutex_

    // Owner thread only. Resolvers and monitors are children of the browser;
    // a dropped one is stopped at once and deleted later, since it may be
    // the object whose reply is running.
    QMap<QString, QBonjourResolver*> resolvers_;
    QMap<QString, QBonjourRecordMonitor*> monitors_;
    // The interfaces each instance is announced on; it is gone when the last
    // one withdraws it.
    QMap<QString, QSet<uint32_t>> interfaces_;
};

}  // namespace bonjour
