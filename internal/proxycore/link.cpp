/*
 * Formats destinations as text and tallies the bytes that pass through wrapped link ends.
 */
#include "internal/proxycore/link.h"

#include <fmt/format.h>

namespace ormel::proxycore {

std::string Destination::Host() const { return IsDomain() ? domain : ip.String(); }

std::string Destination::String() const {
  std::string host = Host();
  return fmt::format("{}:{}", network == Network::kUDP ? "udp" : "tcp",
                     base::JoinHostPort(host, std::to_string(port)));
}

asio::awaitable<std::error_code> SizeCountingWriter::Write(asio::const_buffer buf) {
  std::error_code ec = co_await inner_->Write(buf);
  // A failed write adds nothing, even if part of buf went out.
  if (!ec) counter_->Add(static_cast<int64_t>(buf.size()));
  co_return ec;
}

asio::awaitable<IOResult> SizeCountingReader::ReadSome(asio::mutable_buffer buf) {
  IOResult r = co_await inner_->ReadSome(buf);
  // Tests n, not ec, so bytes delivered along with an error still count.
  if (r.n > 0) counter_->Add(static_cast<int64_t>(r.n));
  co_return r;
}

}  // namespace ormel::proxycore
