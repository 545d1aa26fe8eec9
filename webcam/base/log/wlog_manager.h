#pragma once
// The process-wide log facade. One observer at a time receives every entry;
// one lock serialises all of them, so lines never interleave and a call has
// written its line before it returns.

#include <cstddef>
#include <cstdint>

namespace utils {

class CWLogManager {
public:
    class IObserver {
    public:
        virtual void Write(int32_t level, const wchar_t* text, int32_t length) = 0;
        virtual void Flush() = 0;

    protected:
        // The owner destroys the concrete object; the facade never does.
        ~IObserver() = default;
    };

    // Holds a registration for its lifetime.
    class Registration {
    public:
        // Throws std::logic_error("logging already active") when another
        // observer is installed.
        explicit Registration(IObserver& observer);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

        void Unregister();

    private:
        bool active_ = false;
    };

    static void Register(IObserver& observer);
    static void Unregister();

    // Converts the UTF-8 text (a zero byte stays a zero character) and hands
    // it to the observer. Throws std::runtime_error("unconvertible multibyte
    // sequence encountered") on malformed input.
    static void Log(int32_t level, const char* text, size_t length);

    static void Flush();
};

}  // namespace utils
