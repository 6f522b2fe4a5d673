// Building a whole proxy-core document with a large routing template.

#include <benchmark/benchmark.h>

#include "internal/config/proxycore.h"
#include "internal/routing/policy.h"
#include "internal/routing/templates.h"
#include "bench/vless_connection.h"

namespace {

using namespace ormel;

// The index alone decides each rule, so equal counts give equal templates. Even rules match
// domains, odd ones addresses with a port and network, and every third goes to "proxy": rule 0 is
// domain to proxy, 1 address to direct, 2 domain to direct, 3 address to proxy.
routing::Template largeTemplate(int rules) {
  routing::Template t;
  t.ID = "large";
  t.Name = "Large";
  for (int i = 0; i < rules; ++i) {
    routing::Rule r;
    r.Type = "field";
    if (i % 2 == 0) {
      r.Domain = {"domain:site" + std::to_string(i) + ".example", "geosite:category-" + std::to_string(i)};
    } else {
      r.IP = {"10." + std::to_string(i % 256) + ".0.0/16", "2001:db8:" + std::to_string(i) + "::/48"};
      r.Port = "443";
      r.Network = "tcp";
    }
    r.OutboundTag = i % 3 == 0 ? "proxy" : "direct";
    t.Rules.push_back(std::move(r));
  }
  return t;
}

config::ProxyCoreConnectionConfig conn() { return bench::vlessConnection(); }

config::ProxyCoreBuilder builder() {
  config::ProxyCoreBuilder b;
  b.AllowLAN = true;
  b.KillSwitch = true;
  b.LocalNetworkPrefixes = {"192.168.1.0/24"};
  b.LocalDNSSearchDomains = {"corp.example"};
  b.DNSServers = {"9.9.9.9"};
  return b;
}

// What connection preparation does per connect: the routing section from the template, then
// the whole document with the LAN and kill-switch step.
void BM_BuildDocumentFromTemplate(benchmark::State& state) {
  routing::ConfigBuilder rb;
  rb.Mode = "rules";
  rb.Templates = routing::MergeTemplates({largeTemplate(int(state.range(0)))});
  // Has to equal the ID that largeTemplate sets.
  rb.SelectedTemplateID = "large";
  const auto c = conn();
  const auto b = builder();
  size_t bytes = 0;
  // The templates are merged before the loop, while rb.Build() runs in it, so the routing section
  // is timed together with the document.
  for (auto _ : state) {
    auto doc = b.Build(c, rb.Build());
    if (!doc) state.SkipWithError(doc.error().Message().c_str());
    bytes = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["doc_bytes"] = double(bytes);
}
// The argument arrives as state.range(0), the number of rules.
BENCHMARK(BM_BuildDocumentFromTemplate)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The builder alone, with the routing section already made.
void BM_BuildDocumentOnly(benchmark::State& state) {
  routing::ConfigBuilder rb;
  rb.Mode = "rules";
  rb.Templates = {largeTemplate(int(state.range(0)))};
  rb.SelectedTemplateID = "large";
  // Made once here, so this benchmark's distance from BM_BuildDocumentFromTemplate is about the
  // cost of the routing section.
  const base::Json section = rb.Build();
  const auto c = conn();
  const auto b = builder();
  for (auto _ : state) {
    auto doc = b.Build(c, section);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_BuildDocumentOnly)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The compact writer's share: the finished document written again.
void BM_WriteDocument(benchmark::State& state) {
  routing::ConfigBuilder rb;
  rb.Mode = "rules";
  rb.Templates = {largeTemplate(int(state.range(0)))};
  rb.SelectedTemplateID = "large";
  // Build gives text, so it is parsed back into a Json value for Dump to write. Both steps stay
  // outside the timing.
  const base::Json doc = base::Parse(builder().Build(conn(), rb.Build()).value()).value();
  for (auto _ : state) benchmark::DoNotOptimize(base::Dump(doc));
}
BENCHMARK(BM_WriteDocument)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
