#pragma once
// CreateFileW / DeviceIoControl / CloseHandle for the virtual devices.
//
// A device interface path ("\??\ROOT#CAMERA#0003#{guid}\OrvoVideoDevice") is
// a stream socket under DeviceRoot(). Wire format, all little-endian:
//
//   open:     device -> u32 open status (0 opened, else a Windows code)
//   request:  u32 length of rest | u32 control code | u32 output capacity | input
//   reply:    u32 length of rest | u32 status | output (<= capacity)
//
// Whole request/reply pairs are serialised per handle, so threads may share one.

#include <QString>

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// The socket path that stands for an NT interface path under `root`.
std::string DeviceSocketPath(const QString& interface_path, const std::string& root);

class DeviceHandle {
public:
    DeviceHandle();
    ~DeviceHandle();
    DeviceHandle(DeviceHandle&&) noexcept;
    DeviceHandle& operator=(DeviceHandle&&) noexcept;
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    // Opens the device for exclusive reading and writing. On failure the
    // handle is invalid and *error holds 2, 5, 31 or the device's refusal.
    static DeviceHandle Open(const QString& interface_path, uint32_t* error);

    bool valid() const;

    // One synchronous control call. On success *bytes_returned holds the size
    // of the output written (at most `out_capacity`).
    bool Control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_capacity,
                 uint32_t* bytes_returned, uint32_t* error);

    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
