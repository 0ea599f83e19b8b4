/*
 * Shared helpers of the load modes: posting an offer over HTTP and pulling the answer SDP out of
 * the JSON reply, the offer-answer-open sequence with retries on load refusals, latency summaries
 * and report printing. dial() writes into DialTimes only under its mutex, so one DialTimes can be
 * shared by parallel dialers.
 */
#include "dialing.hpp"

#include "http_post.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

namespace tessaly::bench {

using nlohmann::json;

namespace {

// Matched as a prefix of post_offer's error text, which starts with "status 503" when the server
// answers 503.
constexpr std::string_view kRefusedForLoad = "status 503";
constexpr auto kRetryAfter = std::chrono::seconds(1);

}  // namespace

std::uint64_t micros_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

json summary_ms(const LatencyHistogram& h) {
  const auto ms = [](std::uint64_t us) { return static_cast<double>(us) / 1000.0; };
  return {{"count", h.count()}, {"p50", ms(h.percentile(0.5))}, {"p99", ms(h.percentile(0.99))}, {"max", ms(h.max())}};
}

Result<std::string> post_offer(const Options& o, const std::string& offer_sdp) {
  const json body = {{"sdp", {{"type", "offer"}, {"sdp", offer_sdp}}}};
  auto reply = http_post(o.host, o.port, "/webrtc/offer", body.dump(), kStepTimeout);
  if (!reply) return unexpected(reply.error());
  if (reply->status != 200) return unexpected(fmt::format("status {}: {}", reply->status, reply->body));
  try {
    return json::parse(reply->body).at("sdp").at("sdp").get<std::string>();
  } catch (const json::exception& e) {
    return unexpected(std::string("unreadable answer: ") + e.what());
  }
}

std::optional<std::string> dial(const Options& o, Link& link, DialTimes& times,
                                std::chrono::seconds retry_refused_for) {
  auto offer = link.make_offer(kStepTimeout);
  if (!offer) return "offer: " + offer.error();
  auto posted = Clock::now();
  const auto retry_until = posted + retry_refused_for;
  auto answer = post_offer(o, *offer);
  // Only load refusals are retried, each posting the same offer SDP and restarting `posted`, so
  // answer_us measures the last post alone. With the default 60 s window about 59 retries fit; a
  // window of 0 breaks after the first refusal.
  while (!answer && answer.error().starts_with(kRefusedForLoad)) {
    {
      std::lock_guard lock(times.mutex);
      ++times.refusals;
    }
    if (Clock::now() + kRetryAfter > retry_until) break;
    std::this_thread::sleep_for(kRetryAfter);
    posted = Clock::now();
    answer = post_offer(o, *offer);
  }
  if (!answer) return "post: " + answer.error();
  const auto answer_us = micros_since(posted);
  if (auto accepted = link.accept_answer(*answer, kStepTimeout); !accepted) return "answer: " + accepted.error();
  if (!link.wait_open(kStepTimeout)) return "channel did not open";
  const auto open_us = micros_since(posted);
  std::lock_guard lock(times.mutex);
  times.answer.record(answer_us);
  times.to_open.record(open_us);
  return std::nullopt;
}

void print_failures(const std::vector<std::string>& failures) {
  // At most the first five failures are printed; the rest only show in the counts.
  for (std::size_t i = 0; i < failures.size() && i < 5; ++i) fmt::print("  failure: {}\n", failures[i]);
}

void print_record(const json& result) {
  fmt::print("RESULT {}\n", result.dump());
  // Flushed because every mode ends with std::_Exit, which skips the flushing of stdio buffers,
  // and a script reading a pipe would otherwise miss this line.
  std::fflush(stdout);
}

}  // namespace tessaly::bench
