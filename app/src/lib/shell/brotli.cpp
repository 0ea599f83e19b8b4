/*
 * Decodes a brotli stream in one call: the whole input goes to a streaming decoder, and output is
 * collected in fixed 16 KiB chunks until the decoder reports success, an error or an early end.
 */
#include "app/src/lib/shell/brotli.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace tessaly::desktop::shell {

Result<std::string> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return unexpected(std::string("out of memory"));

  std::string plain;
  std::array<std::uint8_t, 16384> chunk{};
  auto available_in = compressed.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  for (;;) {
    auto available_out = chunk.size();
    auto next_out = chunk.data();
    const auto status =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Only the bytes written in this round are appended, chunk.size() minus what is left free; a
    // round that leaves 16000 of 16384 free adds 384 bytes.
    plain.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    switch (status) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // A successful end with input still left means more data followed the stream, and that is
        // an error rather than ignored.
        if (available_in != 0) return unexpected(std::string("trailing bytes after the brotli stream"));
        return plain;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      // All input was given at the start, so a request for more input means the stream ended
      // early.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return unexpected(std::string("truncated brotli stream"));
      case BROTLI_DECODER_RESULT_ERROR:
        return unexpected(std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
    }
  }
}

}  // namespace tessaly::desktop::shell
