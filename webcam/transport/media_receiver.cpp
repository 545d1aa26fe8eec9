/*
 * Keeps the values of each accepted connection under the mutex and calls the observer only after
 * releasing it; lastConnect returns a copy taken under the same lock.
 */
#include "webcam/transport/media_receiver.h"

void IMediaReceiver::onConnect(uint32_t format, uint32_t frame_rate_num, uint32_t frame_rate_den,
                               uint32_t sample_rate, uint32_t sample_rate_den, uint8_t channels) {
    // A zero denominator leaves both the stored values and the observer untouched.
    if (sample_rate_den == 0)
        return;
    {
        transport::MutexLock lock(mutex_);
        last_ = ConnectValues{format,      frame_rate_num,  frame_rate_den,
                              sample_rate, sample_rate_den, channels};
    }
    if (observer_ != nullptr) {
        observer_->OnConnect(format, frame_rate_num, frame_rate_den, sample_rate, sample_rate_den,
                             channels);
    }
}

IMediaReceiver::ConnectValues IMediaReceiver::lastConnect() const {
    transport::MutexLock lock(mutex_);
    return last_;
}
