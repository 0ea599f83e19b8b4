#pragma once
// Our DataChannel over the stack's channel. Included only by native/ sources
// that already work with the stack's types.

#include "rtc/data_channel.hpp"

#include <api/data_channel_interface.h>
#include <api/scoped_refptr.h>
#include <rtc_base/thread.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace tessaly::rtc_adapter::native {

// Call on the signaling thread, at the moment the stack announces the channel.
// `announce` sets the handlers; the channel's events start only after it
// returns, so they see every message from the first one on. Messages over
// `largest_message` bytes, the most the stack sends in one, are refused
// before they reach it: it would close the channel over them.
void announce_data_channel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel, rtc::Thread* signaling_thread,
                           std::size_t largest_message,
                           const std::function<void(std::shared_ptr<DataChannel>)>& announce);

}  // namespace tessaly::rtc_adapter::native
