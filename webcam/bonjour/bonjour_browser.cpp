/*
 * Runs DNS-SD discovery as a chain of operations driven by socket notifiers. Each object starts a
 * DNS-SD call and watches that call's socket. When the socket is readable, DNSServiceProcessResult
 * runs the object's static reply, which gets the object back through the context pointer. The
 * browser makes one resolver per new instance name, and a successful resolve starts an address
 * notifier. The notifier's ServiceAdded reaches the browser, which lists the camera, drops the
 * resolver and starts a record monitor. Withdrawals, failed steps and later record changes all
 * come back into the browser's maps and signals.
 */
#include "webcam/bonjour/bonjour_browser.h"

#include <QMutexLocker>
#include <QNetworkInterface>

#include <netinet/in.h>

#include <stdexcept>

#include "webcam/base/log/app_log.h"

namespace bonjour {
namespace {

// The notifier is a child of the owner, so it goes when the owner goes. It fires whenever a reply
// waits on the operation's socket.
QSocketNotifier* WatchReference(DNSServiceRef ref, QObject* owner) {
    auto* notifier = new QSocketNotifier(DNSServiceRefSockFD(ref), QSocketNotifier::Read, owner);
    return notifier;
}

// Ends a DNS-SD operation; safe from inside the operation's own reply.
void StopReference(DNSServiceRef& ref, QSocketNotifier*& notifier) {
    // Disabling first stops any further activation from reaching SocketReadyRead. deleteLater
    // keeps the notifier alive while its own activated signal may still be running.
    if (notifier) {
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
    if (ref) {
        // A null reference makes the owner's SocketReadyRead return early. It also makes a second
        // Stop, or the destructor after Stop, do nothing.
        DNSServiceRefDeallocate(ref);
        ref = nullptr;
    }
}

}  // namespace

QHostAddress ChooseLocalAddress(const QHostAddress& camera,
                                const QList<QNetworkAddressEntry>& entries) {
    if (camera.protocol() != QAbstractSocket::IPv4Protocol)
        return QHostAddress();
    const quint32 camera_ip = camera.toIPv4Address();
    for (const QNetworkAddressEntry& entry : entries) {
        if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        const quint32 mask = entry.netmask().toIPv4Address();
        if ((camera_ip & mask) == (entry.ip().toIPv4Address() & mask))
            return entry.ip();
    }
    return QHostAddress();
}

// ---------------------------------------------------------------------------
// QBonjourAddressNotifier

QBonjourAddressNotifier::QBonjourAddressNotifier(QCameraService record, QBonjourBrowser* browser,
                                                 QObject* parent)
    : QObject(parent), browser_(browser), record_(std::move(record)) {}

QBonjourAddressNotifier::~QBonjourAddressNotifier() {
    applog::Log(QStringLiteral("QBonjourAddressNotifier::~QBonjourAddressNotifier()"), 3);
    // The lookup ends here too, so no later reply reaches a deleted object.
    StopReference(ref_, notifier_);
}

bool QBonjourAddressNotifier::Start() {
    const QByteArray host = record_->hostTarget().toUtf8();
    // Asks for the IPv4 address of the host target the resolver stored, forced onto multicast and
    // limited to the record's interface.
    const DNSServiceErrorType error = DNSServiceGetAddrInfo(
        &ref_, kDNSServiceFlagsForceMulticast, record_->interfaceIndex(), kDNSServiceProtocol_IPv4,
        host.constData(), &QBonjourAddressNotifier::AddressReply, this);
    if (error != kDNSServiceErr_NoError) {
        // A failed call leaves no operation. Clearing ref_ keeps Stop and the destructor from
        // deallocating it. failed_ makes the owning resolver report failure, so the next
        // announcement starts over.
        ref_ = nullptr;
        failed_ = true;
        applog::Log(QStringLiteral("QBonjourAddressNotifier::GetAddrInfo error: %1").arg(error), 2);
        return false;
    }
    notifier_ = WatchReference(ref_, this);
    connect(notifier_, &QSocketNotifier::activated, this,
            &QBonjourAddressNotifier::SocketReadyRead);
    return true;
}

void QBonjourAddressNotifier::Stop() {
    StopReference(ref_, notifier_);
}

void QBonjourAddressNotifier::SocketReadyRead() {
    if (!ref_)
        return;
    // Reads the waiting reply and calls AddressReply on this thread, with this object as context.
    const DNSServiceErrorType error = DNSServiceProcessResult(ref_);
    if (error != kDNSServiceErr_NoError)
        applog::Log(QStringLiteral("QBonjourAddressNotifier::SocketReadyRead error: %1").arg(error),
                    2);
}

void QBonjourAddressNotifier::AddressReply(DNSServiceRef, DNSServiceFlags, uint32_t interface_index,
                                           DNSServiceErrorType error, const char*,
                                           const struct sockaddr* address, uint32_t,
                                           void* context) {
    auto* self = static_cast<QBonjourAddressNotifier*>(context);
    if (error != kDNSServiceErr_NoError) {
        // The host never answered (the lookup timed out) or the daemon went.
        self->failed_ = true;
        return;
    }
    // Only IPv4 was requested. Another family or a missing address is skipped and leaves failed_
    // unchanged.
    if (!address || address->sa_family != AF_INET)
        return;
    const QHostAddress camera(address);
    self->record_->setCameraAddress(camera);
    // The local address is looked for only on the interface this answer arrived on.
    const QNetworkInterface network =
        QNetworkInterface::interfaceFromIndex(static_cast<int>(interface_index));
    const QHostAddress local = ChooseLocalAddress(camera, network.addressEntries());
    if (local.isNull()) {
        applog::Log(QStringLiteral("QBonjourAddressNotifier::%1 network configuration "
                                   "invalidservice=%2, interface=%3 orvo_ip=%4")
                        .arg(QStringLiteral("AddressReply"), self->record_->serviceName(),
                             network.humanReadableName(), camera.toString()),
                    1);
        // This makes the resolver's failed() true, so a later announcement of the same name builds
        // a new resolver instead of being counted.
        self->failed_ = true;
        return;
    }
    // The lookup may answer more than once, and a later answer can succeed after an earlier one
    // failed.
    self->failed_ = false;
    self->record_->setLocalAddress(local);
    // This reaches the browser's OnServiceAdded directly on this thread, and that slot drops this
    // notifier's resolver while the reply is still running.
    emit self->ServiceAdded(self->record_->serviceName(), self->record_);
}

// ---------------------------------------------------------------------------
// QBonjourResolver

QBonjourResolver::QBonjourResolver(QCameraService record, QBonjourBrowser* browser, QObject* parent)
    : QObject(parent), record_(std::move(record)), browser_(browser) {}

QBonjourResolver::~QBonjourResolver() {
    applog::Log(QStringLiteral("QBonjourResolver::~QBonjourResolver()"), 3);
    StopReference(ref_, notifier_);
}

bool QBonjourResolver::Resolve() {
    const QByteArray name = record_->serviceName().toUtf8();
    const QByteArray type = record_->serviceType().toUtf8();
    const QByteArray domain = record_->domain().toUtf8();
    // With kDNSServiceFlagsTimeout, an instance that never answers ends in an error reply instead
    // of a resolve that waits forever.
    const DNSServiceErrorType error = DNSServiceResolve(
        &ref_, kDNSServiceFlagsTimeout, record_->interfaceIndex(), name.constData(),
        type.constData(), domain.constData(), &QBonjourResolver::ResolveReply, this);
    if (error != kDNSServiceErr_NoError) {
        // As in Start, clearing ref_ avoids deallocating a reference that was never made.
        ref_ = nullptr;
        failed_ = true;
        applog::Log(QStringLiteral("QBonjourResolver::Resolve error: ") + QString::number(error),
                    2);
        return false;
    }
    notifier_ = WatchReference(ref_, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QBonjourResolver::SocketReadyRead);
    return true;
}

void QBonjourResolver::Stop() {
    StopReference(ref_, notifier_);
    // The address lookup stops too, so a dropped resolver cannot still produce ServiceAdded.
    if (address_)
        address_->Stop();
}

void QBonjourResolver::SocketReadyRead() {
    if (!ref_)
        return;
    const DNSServiceErrorType error = DNSServiceProcessResult(ref_);
    if (error != kDNSServiceErr_NoError)
        applog::Log(
            QStringLiteral("QBonjourResolver::SocketReadyRead error: ") + QString::number(error),
            2);
}

void QBonjourResolver::ResolveReply(DNSServiceRef, DNSServiceFlags, uint32_t,
                                    DNSServiceErrorType error, const char* fullname,
                                    const char* hosttarget, uint16_t port, uint16_t txt_length,
                                    const unsigned char* txt, void* context) {
    auto* self = static_cast<QBonjourResolver*>(context);
    if (error != kDNSServiceErr_NoError) {
        // Timeouts requested by the resolve flag also arrive here. The failure lets the next
        // announcement start a new resolver.
        self->failed_ = true;
        applog::Log(
            applog::Timed(
                "QBonjourResolver", "ResolveReply",
                QStringLiteral("'%1' error!").arg(QString::fromUtf8(hosttarget ? hosttarget : ""))),
            2);
        return;
    }
    const TxtMap map = TxtRecordToMap(txt_length, txt);
    const QString full_name = QString::fromUtf8(fullname ? fullname : "");
    applog::Log(applog::Timed("QBonjourResolver", "ResolveReply",
                              QStringLiteral("%1 has been added.").arg(full_name)));
    try {
        // If the TXT record is rejected this throws std::runtime_error. failed_ is then set and
        // the host and port are not stored.
        self->record_->UpdateTxtRecord(map);
    } catch (const std::runtime_error& e) {
        self->failed_ = true;
        applog::Log(applog::Timed("QBonjourResolver", "ResolveReply",
                                  QStringLiteral("%1.").arg(QString::fromUtf8(e.what()))),
                    2);
        return;
    }
    self->failed_ = false;
    self->record_->setFullName(full_name);
    self->record_->setHostTarget(QString::fromUtf8(hosttarget ? hosttarget : ""));
    // DNS-SD passes the port in network byte order. For example, bytes 0x1F 0x90 become 8080.
    self->record_->setPort(ntohs(port));

    // A later answer (the service changed while resolving) starts the
    // address lookup over.
    if (self->address_) {
        // Stopped at once, so the old lookup cannot emit ServiceAdded with an outdated host or
        // port.
        self->address_->Stop();
        self->address_->deleteLater();
    }
    // The new lookup shares the resolver's record, so the address it finds lands in the same
    // record the browser lists.
    self->address_ = new QBonjourAddressNotifier(self->record_, self->browser_, self);
    connect(self->address_, &QBonjourAddressNotifier::ServiceAdded, self->browser_,
            &QBonjourBrowser::OnServiceAdded);
    // The result is not checked here: a failed start sets the notifier's failed_, and the
    // resolver's failed() reports that.
    self->address_->Start();
    applog::Log(self->record_->description(), 3);
}

// ---------------------------------------------------------------------------
// QBonjourRecordMonitor

QBonjourRecordMonitor::QBonjourRecordMonitor(QCameraService record, QObject* parent)
    : QObject(parent), record_(std::move(record)) {}

QBonjourRecordMonitor::~QBonjourRecordMonitor() {
    applog::Log(QStringLiteral("QBonjourRecordMonitor::~QBonjourRecordMonitor()"), 3);
    StopReference(ref_, notifier_);
}

bool QBonjourRecordMonitor::Monitor() {
    const QByteArray full_name = record_->fullName().toUtf8();
    // A query of every record type on the full name delivers both SRV (port) and TXT changes
    // through one long-lived operation.
    const DNSServiceErrorType error = DNSServiceQueryRecord(
        &ref_, 0, record_->interfaceIndex(), full_name.constData(), kDNSServiceType_ANY,
        kDNSServiceClass_IN, &QBonjourRecordMonitor::QueryRecordReply, this);
    if (error != kDNSServiceErr_NoError) {
        ref_ = nullptr;
        applog::Log(QStringLiteral("QBonjourResolver::Monitor error: ") + QString::number(error),
                    2);
        return false;
    }
    notifier_ = WatchReference(ref_, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QBonjourRecordMonitor::SocketReadyRead);
    return true;
}

void QBonjourRecordMonitor::Stop() {
    StopReference(ref_, notifier_);
}

void QBonjourRecordMonitor::SocketReadyRead() {
    if (!ref_)
        return;
    const DNSServiceErrorType error = DNSServiceProcessResult(ref_);
    if (error != kDNSServiceErr_NoError)
        applog::Log(QStringLiteral("QBonjourRecordMonitor::SocketReadyRead error: ") +
                        QString::number(error),
                    2);
}

void QBonjourRecordMonitor::QueryRecordReply(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                             DNSServiceErrorType, const char*, uint16_t rrtype,
                                             uint16_t, uint16_t rdlen, const void* rdata, uint32_t,
                                             void* context) {
    auto* self = static_cast<QBonjourRecordMonitor*>(context);
    // kDNSServiceFlagsAdd is set for a record that appeared and clear for one that was withdrawn.
    const bool added = (flags & kDNSServiceFlagsAdd) != 0;
    if (rrtype == kDNSServiceType_SRV) {
        // A withdrawn SRV record is the old one (after a port change it is
        // withdrawn seconds after the new one arrived): it carries no port
        // to take.
        if (!added)
            return;
        // SrvRecordPort gives no value when rdata is too short to hold a port. The port then stays
        // as it was.
        const std::optional<uint16_t> port = SrvRecordPort(rdlen, rdata);
        if (!port) {
            applog::Log(applog::Timed("QBonjourRecordMonitor", "QueryRecordReply",
                                      QStringLiteral("%1 short SRV record (%2 bytes).")
                                          .arg(self->record_->displayName())
                                          .arg(rdlen)),
                        1);
            return;
        }
        applog::Log(applog::Timed(
            "QBonjourRecordMonitor", "QueryRecordReply",
            QStringLiteral("%1 Updated port : %2.").arg(self->record_->displayName()).arg(*port)));
        self->record_->setPort(*port);
        // The browser relays this as its own ServiceUpdated, carrying only the name.
        emit self->ServiceUpdated(self->record_->serviceName(), self->record_);
    } else if (rrtype == kDNSServiceType_TXT) {
        // A withdrawn TXT record is ignored, so the record keeps the last values it was given.
        if (!added)
            return;
        try {
            self->record_->UpdateTxtRecord(TxtRecordToMap(rdlen, rdata));
        } catch (const std::runtime_error& e) {
            applog::Log(applog::Timed("QBonjourResolver", "QueryRecordReply",
                                      QStringLiteral("%1.").arg(QString::fromUtf8(e.what()))),
                        2);
            return;
        }
        emit self->ServiceUpdated(self->record_->serviceName(), self->record_);
    } else {
        applog::Log(applog::Timed("QBonjourRecordMonitor", "", QString::number(rrtype)), 3);
    }
}

// ---------------------------------------------------------------------------
// QBonjourBrowser

QBonjourBrowser::QBonjourBrowser(QObject* parent) : QObject(parent) {
    RegisterCameraServiceMetaType();
}

QBonjourBrowser::~QBonjourBrowser() {
    applog::Log(QStringLiteral("QBonjourBrowser::~QBonjourBrowser()"));
    StopReference(ref_, notifier_);
    // Resolvers and monitors are children and go with the QObject.
}

bool QBonjourBrowser::browse(const QString& service_type, int32_t kind) {
    applog::Log(QStringLiteral("CBonjourBrowser:%1 %2").arg(service_type).arg(kind));
    // Stored before browsing starts, because BrowseReply reads it to make each new record.
    kind_ = kind;
    const QByteArray type = service_type.toUtf8();
    // kDNSServiceInterfaceIndexAny browses every interface, so one camera can be announced once
    // per interface. A null domain means the default browse domains.
    const DNSServiceErrorType error =
        DNSServiceBrowse(&ref_, 0, kDNSServiceInterfaceIndexAny, type.constData(), nullptr,
                         &QBonjourBrowser::BrowseReply, this);
    if (error != kDNSServiceErr_NoError) {
        // Cleared so that neither SocketReadyRead nor the destructor touches a reference that was
        // never made.
        ref_ = nullptr;
        emit this->error(error);
        return false;
    }
    notifier_ = WatchReference(ref_, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QBonjourBrowser::SocketReadyRead);
    return true;
}

QMap<QString, QCameraService> QBonjourBrowser::services() const {
    // The copy is taken under the lock, so the caller holds a snapshot that later changes do not
    // alter.
    QMutexLocker lock(&mutex_);
    return services_;
}

void QBonjourBrowser::SocketReadyRead() {
    if (!ref_)
        return;
    const DNSServiceErrorType error = DNSServiceProcessResult(ref_);
    if (error != kDNSServiceErr_NoError) {
        applog::Log(
            QStringLiteral("QBonjourBrowser::SocketReadyRead error: ") + QString::number(error), 2);
        emit this->error(error);
    }
}

void QBonjourBrowser::BrowseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                                  DNSServiceErrorType error, const char* name_utf8,
                                  const char* type, const char* domain, void* context) {
    auto* self = static_cast<QBonjourBrowser*>(context);
    if (error != kDNSServiceErr_NoError) {
        // An error reply names no instance; nothing else in it means anything.
        emit self->error(error);
        return;
    }
    const QString name = QString::fromUtf8(name_utf8 ? name_utf8 : "");
    if (flags & kDNSServiceFlagsAdd) {
        // The interface is recorded before the duplicate check, so the interface of a repeated
        // announcement is still remembered.
        self->interfaces_[name].insert(interface_index);
        QCameraService known;
        {
            // Read under the lock because services() may read the map from another thread.
            QMutexLocker lock(&self->mutex_);
            known = self->services_.value(name);
        }
        // An instance seen again (on a second interface, or while still
        // resolving) is the same camera: it is counted, not added twice.
        QBonjourResolver* resolving = self->resolvers_.value(name);
        // A resolver that has not failed still holds the record in progress. One that failed
        // counts as absent, so a fresh record and resolver replace it below.
        if (!known && resolving && !resolving->failed())
            known = resolving->record();
        if (known) {
            applog::Log(applog::Timed("QBonjourBrowser", "BrowseReply",
                                      QStringLiteral("service %1 already exists.").arg(name)));
            known->addAnnouncement();
            return;
        }
        // The record type comes from the browse kind. If no record is made, the instance is
        // ignored, though its interface stays in interfaces_.
        QCameraService record = CreateServiceData(self->kind_);
        if (!record)
            return;
        record->setServiceName(name);
        record->setInterfaceIndex(interface_index);
        record->setServiceType(QString::fromUtf8(type ? type : ""));
        record->setDomain(QString::fromUtf8(domain ? domain : ""));
        record->addAnnouncement();
        applog::Log(
            applog::Timed("QBonjourBrowser", "BrowseReply", QStringLiteral("Add %1").arg(name)));
        // A resolver that gave up (bad TXT record) starts over with this one.
        self->DropResolver(name);
        auto* resolver = new QBonjourResolver(record, self, self);
        self->resolvers_.insert(name, resolver);
        // The result is not checked: a failed start sets the resolver's failed flag, so the next
        // announcement of this name replaces it.
        resolver->Resolve();
        return;
    }

    applog::Log(QStringLiteral("Remove %1").arg(name));
    // Example: an instance on interfaces 2 and 3 withdrawn on 2 keeps {3} and stays. Withdrawn
    // then on 3, the set empties, the entry is erased and the camera is removed.
    auto where = self->interfaces_.find(name);
    if (where != self->interfaces_.end()) {
        where->remove(interface_index);
        // Still announced on another interface: still there.
        if (!where->isEmpty())
            return;
        self->interfaces_.erase(where);
    }
    {
        // Removal still goes ahead when the name was never in interfaces_.
        QMutexLocker lock(&self->mutex_);
        self->services_.remove(name);
    }
    self->DropMonitor(name);
    self->DropResolver(name);
    // Emitted for every withdrawal that gets this far, including one for an instance that never
    // finished resolving.
    emit self->ServiceRemoved(name);
}

void QBonjourBrowser::OnServiceAdded(const QString& name, QCameraService service) {
    bool already = false;
    {
        // Checking and inserting under one lock keeps the first resolved record, so a second
        // answer cannot replace it.
        QMutexLocker lock(&mutex_);
        already = services_.contains(name);
        if (!already)
            services_.insert(name, service);
    }
    // The resolver is finished either way. It is dropped rather than deleted, because this slot
    // runs directly from inside its address notifier's reply.
    DropResolver(name);
    if (already)
        return;  // a second address answer for a camera that is listed
    DropMonitor(name);
    emit ServiceAdded(name, service->displayName());
    auto* monitor = new QBonjourRecordMonitor(service, this);
    connect(monitor, &QBonjourRecordMonitor::ServiceUpdated, this,
            &QBonjourBrowser::OnServiceUpdated);
    monitors_.insert(name, monitor);
    // The result is not checked; a monitor that failed to start stays in monitors_ and reports
    // nothing.
    monitor->Monitor();
}

void QBonjourBrowser::OnServiceUpdated(const QString& name, QCameraService) {
    emit ServiceUpdated(name);
}

void QBonjourBrowser::DropResolver(const QString& name) {
    // take removes the entry and returns null for an unknown name, so dropping an absent name does
    // nothing.
    QBonjourResolver* resolver = resolvers_.take(name);
    if (resolver) {
        resolver->Stop();
        resolver->deleteLater();
    }
}

void QBonjourBrowser::DropMonitor(const QString& name) {
    QBonjourRecordMonitor* monitor = monitors_.take(name);
    if (monitor) {
        // Stopped at once so no further ServiceUpdated arrives; the object itself is deleted
        // later.
        monitor->Stop();
        monitor->deleteLater();
    }
}

}  // namespace bonjour
