// The geo files beside the service: their state, and the guard that keeps an update away from
// a running tunnel and from a second update.

#include "internal/base/timefmt.h"
#include "internal/geoassets/geoassets.h"
#include "internal/service/attempt.h"
#include "internal/service/handler.h"

namespace ormel::service {
namespace {

// The files' digests stay out: they belong to the routing snapshot. An answer's error
// is empty: a failed update is a failure response.
ipc::GeoAssetStatusResult geoStatusRecord(const geoassets::GeoAssetsStatus& s) {
  ipc::GeoAssetStatusResult out;
  out.directory = s.Directory;
  out.ready = s.Ready;
  for (const auto& f : s.Files) {
    ipc::GeoAssetFileStatus r;
    r.name = f.Name;
    r.path = f.Path;
    r.exists = f.Exists;
    r.sizeBytes = f.SizeBytes;
    r.ready = f.Ready;
    if (!f.UpdatedAt.empty()) {
      if (auto t = base::ParseRFC3339(f.UpdatedAt)) r.updatedAt = *t;
    }
    out.files.push_back(std::move(r));
  }
  return out;
}

}  // namespace

ipc::GeoAssetStatusResult TunnelHandler::GetGeoAssets() { return geoStatusRecord(geoassets::Inspect("")); }

base::Result<std::function<void()>> TunnelHandler::beginGeoAssetsUpdate() {
  std::lock_guard l(lifecycleMu_);
  if (geoUpdating_ || shuttingDown_) return base::Fail(ErrGeoUpdateUnavailable);
  if (attempt_) {
    const std::string& state = attempt_->evidence.state;
    if ((state != kStateStopped && state != kStateFailed) || attempt_->cleanupErr) return base::Fail(ErrGeoAssetsInUse);
  }
  geoUpdating_ = true;
  return std::function<void()>([this] {
    std::lock_guard l(lifecycleMu_);
    geoUpdating_ = false;
  });
}

base::Result<ipc::GeoAssetStatusResult> TunnelHandler::UpdateGeoAssets(const base::Context& ctx,
                                                                       const ipc::UpdateGeoAssetsParams& params) {
  auto end = beginGeoAssetsUpdate();
  if (!end) return base::Fail(end.error());
  struct release {
    std::function<void()> f;
    ~release() { f(); }
  } guard{std::move(*end)};
  // The download runs outside every lock: status requests are answered meanwhile.
  const std::string dir = geoassets::DirectoryFromExecutable().string();
  auto [status, err] = opts_.geo_update ? opts_.geo_update(ctx, dir, params.explicitUrls, params.baseUrls)
                                        : geoassets::UpdateWithSources(ctx, dir, params.explicitUrls, params.baseUrls);
  if (err) return base::Fail(err);
  return geoStatusRecord(status);
}

}  // namespace ormel::service
