// The server's handling of one probe without the send: read it, count it,
// write the reply. The channel swallows what it is given.

#include "channels.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

namespace {

using namespace tessaly;

class SwallowingChannel final : public rtc_adapter::DataChannel {
 public:
  const std::string& label() const override { return label_; }
  std::uint16_t id() const override { return 0; }
  bool is_open() const override { return true; }
  Result<std::size_t> send_binary(std::span<const std::byte> message) override {
    benchmark::DoNotOptimize(message.data());
    return message.size();
  }
  void on_open(std::function<void()>) override {}
  void on_message(std::function<void(std::span<const std::byte>)>) override {}
  void on_close(std::function<void()>) override {}
  void on_error(std::function<void(std::string_view)>) override {}

 private:
  std::string label_ = "udp-test";
};

// A probe as the test page sends it, padded to `bytes`.
std::string probe_of_size(std::size_t bytes) {
  auto text = fmt::format(R"({{"seq":{},"timestamp":{},"data":")", 123456, 1776417813129ull);
  text.append(bytes - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

void BM_HandleProbe(benchmark::State& state) {
  const auto probe = probe_of_size(static_cast<std::size_t>(state.range(0)));
  const auto message = std::as_bytes(std::span(probe));
  SwallowingChannel channel;
  ChannelTally tally;
  for (auto _ : state) handle_channel_message(message, channel, tally);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * probe.size()));
}
BENCHMARK(BM_HandleProbe)->Arg(100)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
