/*
 * Test doubles for each port the application controller owns. Every override records its call in
 * public fields, which tests preset and inspect directly. Scripted answers such as question
 * replies and passwords come from queues that the test fills. FakeSessions makes the first added
 * camera current. FakeMenu's Trigger emits the same toggled signal the controller listens to, so a
 * test can drive the controller as if an entry were chosen.
 */
#pragma once
// Small fakes of the parts the application controller owns: they record what
// the controller asks of them and answer as the test scripts.

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "webcam/app/controller_ports.h"

namespace orvo_test {

// Start and Stop flip browsing and count their calls. Find answers only from records, which the
// test fills beforehand, and gives nullopt for any other id.
class FakeBrowser : public ICameraBrowser {
public:
    void Start(const QString& service_type, int kind) override {
        browsing = true;
        type = service_type;
        started_kind = kind;
        ++starts;
    }
    void Stop() override {
        browsing = false;
        ++stops;
    }
    std::optional<CameraRecord> Find(const QString& id) const override {
        auto it = records.find(id);
        if (it == records.end())
            return std::nullopt;
        return it->second;
    }

    std::map<QString, CameraRecord> records;
    bool browsing = false;
    QString type;
    int started_kind = -1;
    int starts = 0;
    int stops = 0;
};

// AddDevice keeps only the fields tests check. The host addresses, the port and one more string
// argument are dropped.
class FakeSessions : public ISessionsManager {
public:
    struct Add {
        QString id;
        QString name;
        QString password;
        bool disconnect_all = false;
        bool hevc = false;
        int kind = -1;
        int source_type = -1;
    };

    void AddDevice(const QString& id, const QString& name, const QHostAddress&, quint16,
                   const QHostAddress&, int source_type, const QString&, const QString& password,
                   bool disconnect_all, bool hevc, int kind) override {
        // The braced list follows the field order of Add, which puts kind before source_type, the
        // reverse of their order in the parameter list. Swapping the two here would silently mix
        // them up.
        adds.push_back({id, name, password, disconnect_all, hevc, kind, source_type});
        // As the real manager: the camera with a session is the current one.
        if (current.isEmpty())
            current = id;
    }
    // Removing the current camera clears current, so the next AddDevice makes the new camera
    // current.
    void RemoveDevice(const QString& id) override {
        removed << id;
        if (current == id)
            current.clear();
    }
    void AuthorizeDevice(const QString& id, const QString& password) override {
        authorized.push_back({id, password});
    }
    // Returns whatever current holds. A test may preset current to start with a session in place.
    QString CurrentDeviceId() override { return current; }
    // active_clients is set by the test to choose which answer the controller gets.
    bool HasActiveClients() const override { return active_clients; }
    void ResumeIdleAnimation(const QString& id) override { resumed << id; }
    void SetForcedFullHD(bool forced) override { forced_full_hd = forced; }
    void ResetDebugInfo() override { ++resets; }

    QString current;
    bool active_clients = false;
    std::vector<Add> adds;
    QStringList removed;
    std::vector<std::pair<QString, QString>> authorized;
    QStringList resumed;
    bool forced_full_hd = false;
    int resets = 0;
};

// An unknown id gives an empty QString. saves counts every write, including a repeated save of the
// same id.
class FakePasswords : public IPasswordStore {
public:
    QString GetPassword(const QString& id) override {
        auto it = stored.find(id);
        return it == stored.end() ? QString() : it->second;
    }
    void SavePassword(const QString& id, const QString& password) override {
        stored[id] = password;
        ++saves;
    }
    std::map<QString, QString> stored;
    int saves = 0;
};

// Entries are keyed by id. UpdateCamera creates an entry or overwrites all of its fields except
// ticked. SetTicked and SetStateText ignore ids that UpdateCamera has not added yet.
class FakeMenu : public ITrayMenu {
public:
    struct Entry {
        QString name;
        QString state;
        int battery = 0;
        bool locked = false;
        bool disabled = false;
        bool ticked = false;
    };

    void SelectCamera(const QString& id) override { selected = id; }
    void SetTicked(const QString& id, bool ticked) override {
        if (entries.count(id))
            entries[id].ticked = ticked;
    }
    void SetStateText(const QString& id, const QString& text) override {
        if (entries.count(id))
            entries[id].state = text;
    }
    void UpdateCamera(const QString& id, const QString& name, const QString& state, int battery,
                      bool locked, bool disabled) override {
        Entry& e = entries[id];
        e.name = name;
        e.state = state;
        e.battery = battery;
        e.locked = locked;
        e.disabled = disabled;
    }
    void RemoveCamera(const QString& id) override { entries.erase(id); }
    // Ids come from a std::map, so they are returned sorted, not in the order they were added.
    QStringList CameraIds() const override {
        QStringList ids;
        for (const auto& [id, entry] : entries)
            ids << id;
        return ids;
    }
    // The id is recorded before the signal is emitted, so a handler that inspects triggered
    // already sees it.
    void Trigger(const QString& id) override {
        triggered << id;
        emit orvoActionToggled(id, true);
    }
    void SetUpdateEnabled(bool enabled) override { update_enabled = enabled; }
    void SetDialogEntriesEnabled(bool enabled) override { dialogs_enabled = enabled; }
    void ShowAt(const QRect& anchor) override {
        shown = true;
        shown_at = anchor;
    }
    void Hide() override { shown = false; }
    bool IsShown() const override { return shown; }

    std::map<QString, Entry> entries;
    QString selected = QStringLiteral("<none>");
    QStringList triggered;
    bool update_enabled = true;
    bool dialogs_enabled = true;
    bool shown = false;
    QRect shown_at;
};

// checks keeps one flag per CheckUpdate call, in call order. quiet starts true until SetQuiet
// changes it.
class FakeUpdater : public IUpdater {
public:
    void CheckUpdate(bool interactive) override { checks.push_back(interactive); }
    void SetQuiet(bool q) override { quiet = q; }
    std::vector<bool> checks;
    bool quiet = true;
};

// Each call becomes one text line for easy comparison. The multi-argument arg fills the lowest
// free markers first. For example, SessionStarted("1.2", "S1", 3, "linux") adds "started 1.2 S1 3
// linux", and SessionStopped(42, same) adds "stopped 42 1.2 S1 3 linux".
class FakeAnalytics : public IAnalytics {
public:
    void SessionStarted(const QString& firmware, const QString& serial, int camera_type,
                        const QString& os) override {
        events
            << QStringLiteral("started %1 %2 %3 %4").arg(firmware, serial).arg(camera_type).arg(os);
    }
    void SessionStopped(qint64 duration_s, const QString& firmware, const QString& serial,
                        int camera_type, const QString& os) override {
        events << QStringLiteral("stopped %1 %2 %3 %4 %5")
                      .arg(duration_s)
                      .arg(firmware, serial)
                      .arg(camera_type)
                      .arg(os);
    }
    QStringList events;
};

class FakeReporter : public IProblemReporter {
public:
    // shows counts how many times the problem reporter was opened.
    void Show() override { ++shows; }
    int shows = 0;
};

class FakeDialogs : public IControllerDialogs {
public:
    // "<kind>|<title>|<message>" for every box shown, in order.
    QStringList shown;
    std::deque<bool> question_answers;             // default: yes
    std::deque<std::optional<QString>> passwords;  // nullopt: cancel; default: cancel
    bool password_throws = false;
    int password_prompts = 0;
    int explanations = 0;
    int abouts = 0;
    int licenses = 0;
    QStringList urls;
    // Runs inside About, while it is "open".
    std::function<void()> during_about;

    void ErrorBox(const QString& title, const QString& message) override {
        shown << QStringLiteral("error|%1|%2").arg(title, message);
    }
    void WarningBox(const QString& title, const QString& message) override {
        shown << QStringLiteral("warning|%1|%2").arg(title, message);
    }
    // Logs the box, then pops the next scripted answer.
    bool QuestionBox(const QString& title, const QString& message) override {
        shown << QStringLiteral("question|%1|%2").arg(title, message);
        // Once the queue is empty, every further question is answered yes.
        if (question_answers.empty())
            return true;
        const bool answer = question_answers.front();
        question_answers.pop_front();
        return answer;
    }
    // The prompt is counted before any throw, so password_prompts includes prompts that threw
    // std::runtime_error. An empty queue or a queued nullopt means cancel and leaves *password
    // untouched.
    bool AskPassword(const QString&, QString* password) override {
        ++password_prompts;
        if (password_throws)
            throw std::runtime_error("no form");
        if (passwords.empty())
            return false;
        std::optional<QString> answer = passwords.front();
        passwords.pop_front();
        if (!answer)
            return false;
        *password = *answer;
        return true;
    }
    // Logs the version text, then runs during_about. This lets a test act while the box counts as
    // open, such as calling back into the controller.
    void About(const QString&, const QString& version_text) override {
        ++abouts;
        shown << QStringLiteral("about|%1").arg(version_text);
        if (during_about)
            during_about();
    }
    void Licenses() override { ++licenses; }
    void Explanation() override { ++explanations; }
    // Cannot-start boxes go into the same shown log as the other boxes, so tests can check their
    // order among them.
    void CannotStart(const QString& title, const QString& text) override {
        shown << QStringLiteral("cannot-start|%1|%2").arg(title, text);
    }
    void OpenUrl(const QString& url) override { urls << url; }
};

}  // namespace orvo_test
