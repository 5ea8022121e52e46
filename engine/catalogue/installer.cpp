/*
 * Installs one pack under the data root. The two public entry points fill a PackPlan with what
 * differs between a track-tool pack and a music pack, and PackInstall runs the shared steps. It
 * holds an exclusive lock file for the whole run and reuses an installed pack that still verifies.
 * Otherwise it fills a staging folder file by file, prepares music packs, verifies every installed
 * file, writes the record and renames staging over the pack folder. Progress goes out through the
 * plan's emitter and the caller's throttle, with byte counts covering download files only; a
 * failed or cancelled run ends with one more event.
 */
#include "engine/catalogue/installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "core/json/json.h"
#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/music_files.h"
#include "platform/file_lock.h"
#include "platform/held_file.h"
#include "platform/noreplace_rename.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// 64 MiB added to the space an install needs, beyond the bytes it will still write.
constexpr uint64_t kFreeSpaceMargin = 67108864;

// Clamps at the largest value instead of wrapping: max - 1 plus 5 gives max, so a huge pinned size
// yields an impossible space need rather than a small one.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// What differs between a track-tool pack and a music pack.
struct PackPlan {
  // Files fetched or copied into staging, in order; their sizes make up the progress total.
  std::vector<PackFile> downloads;
  // Files the finished folder must hold, verified there; an error here is only returned after the
  // lock and the quick check.
  Result<std::vector<PackFile>> installed;
  std::string_view pack_name;
  // Last folder name under pack_name; the staging folder name is derived from both.
  std::string identity;
  std::string_view display_name;
  // Bytes of the installed record; an error is returned only when the record is about to be
  // written, after all files are in place.
  Result<std::string> record;
  InstallProgressEmitter emit;
  // Selects the preparer step and the kind passed to it; tool packs only check the cancel flag at
  // that point.
  std::optional<ModelKind> music;  // set for music packs
  // The quick installed check, run once the lock is held.
  std::function<std::optional<fs::path>()> installed_dir;
  // Files the engine ships itself, by their path in the pack: copied, never downloaded.
  std::map<std::string, fs::path> engine_copies = {};
};

// Any error from identity_at counts as absent, not just a missing file.
bool path_exists(const fs::path& path) { return identity_at(path, true).has_value(); }

Result<void> unlink_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

// O_TRUNC overwrites a record left by an earlier run, O_NOFOLLOW refuses a symbolic link as the
// last component, and the loop resumes short writes and EINTR. The data is flushed before the swap
// makes the folder live.
Result<void> write_record_file(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  FileDescriptor file(fd);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    rest.remove_prefix(size_t(n));
  }
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  // Releasing the descriptor from the wrapper lets the close result be checked and reported here.
  if (::close(file.release()) != 0) return fail(os_error_text(errno));
  return {};
}

// Copies one of the engine's own files into the staging folder: to a ".partial" name first,
// flushed, then renamed into place.
Result<void> copy_engine_file(const fs::path& source, const fs::path& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(os_error_text(errno));
  FileDescriptor input(in);
  fs::path partial = target;
  partial += ".partial";
  // A leftover partial from an interrupted copy is removed first, since O_EXCL below refuses any
  // existing file.
  if (path_exists(partial))
    if (Result<void> ok = unlink_file(partial); !ok) return ok;
  int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) return fail(os_error_text(errno));
  FileDescriptor output(out);
  // 1 MiB per read; the inner loop writes until each read is fully out, retrying on EINTR.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(os_error_text(errno));
      done += w;
    }
  }
  if (::fsync(out) != 0) return fail(os_error_text(errno));
  if (::close(output.release()) != 0) return fail(os_error_text(errno));
  // The target only gets its name after the data is flushed, so an interruption leaves at most a
  // partial file, which the next copy removes.
  if (::rename(partial.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

// The whole install of one pack; see install_audio_tool.
class PackInstall {
 public:
  // Example: downloads of 3 and 5 bytes give a total of 8.
  PackInstall(const InstallerContext& context, PackPlan& plan, const CancelFlag& cancel, ProgressThrottle& throttle)
      : context_(context), plan_(plan), cancel_(cancel), throttle_(throttle) {
    for (const PackFile& file : plan_.downloads) total_ = saturating_add(total_, file.bytes);
  }

  Result<fs::path> run() {
    Result<fs::path> result = steps();
    // The lock is dropped before the failure event, on every path out of steps.
    lock_.reset();
    if (!result) {
      InstallProgress event;
      // The flag decides the final stage, so an error caused by cancelling reads "cancelled" and
      // any other "failed"; completed_bytes repeats the last reported count and detail carries the
      // error text.
      event.state = cancel_.is_cancelled() ? InstallStage::Cancelled : InstallStage::Failed;
      event.completed_bytes = last_;
      event.total_bytes = total_;
      event.detail = result.error().to_string();
      plan_.emit(throttle_, event);
    }
    return result;
  }

 private:
  // Every event, and each download report through the pointer to last_, updates last_, which the
  // failure event in run reuses.
  void event(InstallStage state, uint64_t completed, std::optional<std::string> file = std::nullopt) {
    last_ = completed;
    plan_.emit(throttle_, InstallProgress{state, completed, total_, std::move(file), std::nullopt});
  }

  // The lock stays in lock_ until run resets it, so it covers every step through the swap.
  Result<void> take_lock() {
    fs::path path = root() / kInstallLockFileName;
    if (Result<void> ok = reject_linked_path(path); !ok) return ok;
    Result<FileLock> lock = FileLock::lock_exclusive(path);
    if (!lock) {
      // An open failure is reported as the system's error alone; anything else is the
      // lock refused.
      if (lock.error().message().starts_with("Cannot open lock file")) return fail(lock.error().chain().back());
      return fail(Error(lock.error()).context("Another model installation is running"));
    }
    lock_.emplace(std::move(*lock));
    return {};
  }

  const fs::path& root() const { return context_.root; }

  Result<fs::path> steps() {
    // The flag is checked before anything is created under the root.
    if (Result<void> ok = check_preparation_cancelled(cancel_); !ok) return fail(ok.error());
    if (Result<void> ok = create_unlinked_dir(root()); !ok) return fail(ok.error());
    if (Result<void> ok = take_lock(); !ok) return fail(ok.error());

    // The final folder is root/pack_name/identity; the staging folder lives directly under the
    // root, and its content survives a failed run for reuse.
    const fs::path pack_dir = root() / plan_.pack_name / plan_.identity;
    const fs::path staging = root() / pack_staging_folder_name(plan_.pack_name, plan_.identity);
    if (Result<void> ok = create_unlinked_dir(staging); !ok) return fail(ok.error());
    // CheckingSpace is announced before the quick check, even when the pack turns out to be
    // installed.
    event(InstallStage::CheckingSpace, 0);

    // The quick check needs the installed list; when that list is an error the check is skipped
    // and the error is returned just below. An intact pack returns its existing folder, leaving
    // staging as it is.
    if (std::optional<fs::path> installed = plan_.installed_dir(); installed && plan_.installed) {
      event(InstallStage::Verifying, 0);
      AssetVerifier verifier = new_asset_verifier();
      bool intact = verify_pack_files(*plan_.installed, verifier, *installed, cancel_);
      release_verified_assets(verifier);
      if (intact) {
        event(InstallStage::Ready, total_);
        return *installed;
      }
      // Verification received the cancel flag, so a cancel during it is caught here instead of
      // starting downloads.
      if (Result<void> ok = check_preparation_cancelled(cancel_); !ok) return fail(ok.error());
    }

    if (!plan_.installed) return fail(plan_.installed.error());
    if (Result<void> ok = check_free_space(staging); !ok) return fail(ok.error());
    if (Result<void> ok = gather_files(staging); !ok) return fail(ok.error());

    // Each file the preparer and verifier will touch, and the record, must not be a link inside
    // staging before anything is written there.
    for (const PackFile& file : *plan_.installed)
      if (Result<void> ok = reject_linked_path(staging / file.path); !ok) return fail(ok.error());
    const fs::path record_path = staging / kInstalledRecordName;
    if (Result<void> ok = reject_linked_path(record_path); !ok) return fail(ok.error());
    // completed_ now holds the sizes of all downloads, so Preparing starts at the total.
    event(InstallStage::Preparing, completed_);

    if (plan_.music) {
      if (Result<void> ok = call_pack_preparer(context_.preparer, *plan_.music, staging, cancel_); !ok)
        return fail(ok.error());
    } else if (Result<void> ok = check_preparation_cancelled(cancel_); !ok) {
      return fail(ok.error());
    }

    // Every installed file is checked against its pinned size and hash in staging; the first
    // mismatch ends the run with staging kept.
    event(InstallStage::Verifying, completed_);
    {
      AssetVerifier verifier = new_asset_verifier();
      for (const PackFile& file : *plan_.installed) {
        Result<void> ok = verify_asset(verifier, staging / file.path, file.bytes, file.sha256, cancel_);
        if (!ok) return fail(ok.error());
      }
      release_verified_assets(verifier);
    }
    if (Result<void> ok = check_preparation_cancelled(cancel_); !ok) return fail(ok.error());

    // Downloads named "source-..." are inputs to preparation and not part of the installed list,
    // so they are deleted once the prepared files verify.
    for (const PackFile& file : plan_.downloads)
      if (file.path.starts_with("source-"))
        if (Result<void> ok = unlink_file(staging / file.path); !ok) return fail(ok.error());

    // The record is written last inside staging, after every check, so a folder with a record has
    // passed verification.
    if (!plan_.record) return fail(plan_.record.error());
    if (Result<void> ok = write_record_file(record_path, *plan_.record); !ok) return fail(ok.error());

    // Ready reports the full total once the new folder is in place.
    if (Result<void> ok = swap_into_place(staging, pack_dir); !ok) return fail(ok.error());
    event(InstallStage::Ready, total_);
    return pack_dir;
  }

  // Example: derived 200, total 1000, staged 400 gives 200 + 600 + 67108864 = 67109664 bytes;
  // staged bytes above the total count as zero still to fetch.
  Result<void> check_free_space(const fs::path& staging) {
    uint64_t staged = staged_bytes_present(plan_.downloads, staging);
    uint64_t derived = derived_file_bytes(*plan_.installed, plan_.downloads);
    uint64_t need = saturating_add(saturating_add(derived, total_ >= staged ? total_ - staged : 0), kFreeSpaceMargin);
    Result<uint64_t> available = context_.available_space(staging);
    if (!available) return fail(available.error());
    if (*available < need)
      return fail("Not enough free space to prepare " + std::string(plan_.display_name) + " (need " +
                  std::to_string(need) + " bytes)");
    return {};
  }

  // A staged file that already verifies is counted and kept, which is how an interrupted install
  // resumes. Otherwise the path is cleared, the file is copied or downloaded with reports
  // continuing from completed_, then verified again; a file that still fails is deleted unless the
  // run was cancelled. Example: A of 10 and B of 20 bytes with A staged: completed_ becomes 10 and
  // B reports 10 plus its progress.
  Result<void> gather_files(const fs::path& staging) {
    for (const PackFile& file : plan_.downloads) {
      if (Result<void> ok = check_preparation_cancelled(cancel_); !ok) return ok;
      const fs::path staged = staging / file.path;
      if (Result<void> ok = reject_linked_path(staged); !ok) return ok;
      event(InstallStage::Verifying, completed_, file.path);
      Result<void> present = verify_once(staged, file);
      // Checked after verification so a cancel during it does not start a copy or download.
      if (Result<void> ok = check_preparation_cancelled(cancel_); !ok) return ok;
      if (present) {
        completed_ += file.bytes;
        continue;
      }
      if (path_exists(staged))
        if (Result<void> ok = unlink_file(staged); !ok) return ok;
      if (auto copy = plan_.engine_copies.find(file.path); copy != plan_.engine_copies.end()) {
        if (Result<void> ok = copy_engine_file(copy->second, staged); !ok) return ok;
      } else {
        // Downloads report from completed_ and write each count into last_ through the pointer;
        // the field order follows ProgressReporter.
        ProgressReporter reporter{total_, completed_, file.path, &last_, &throttle_, plan_.emit};
        if (Result<void> ok = download_pack_file(context_, staging, file, cancel_, reporter); !ok) return ok;
      }
      // The Verifying event after fetching reports the file as complete.
      event(InstallStage::Verifying, completed_ + file.bytes, file.path);
      Result<void> verified = verify_once(staged, file);
      if (!verified) {
        if (!cancel_.is_cancelled())
          if (Result<void> ok = unlink_file(staged); !ok) return ok;
        return verified;
      }
      completed_ += file.bytes;
    }
    return {};
  }

  // A fresh verifier per call, released afterwards.
  Result<void> verify_once(const fs::path& path, const PackFile& file) {
    AssetVerifier verifier = new_asset_verifier();
    Result<void> ok = verify_asset(verifier, path, file.bytes, file.sha256, cancel_);
    release_verified_assets(verifier);
    return ok;
  }

  // An existing pack folder is first renamed to <pack>.replaced; a leftover .replaced folder stops
  // the swap instead of being overwritten. If moving staging in fails, the old folder is renamed
  // back, best effort, and the rename error is returned. After success the pack's parent and the
  // root are flushed and the .replaced folder removed; a removal failure is returned although the
  // new folder is already in place.
  Result<void> swap_into_place(const fs::path& staging, const fs::path& pack_dir) {
    fs::path parent = pack_dir.parent_path();
    if (parent.empty()) return fail("Pack directory");
    if (Result<void> ok = create_unlinked_dir(parent); !ok) return ok;
    if (Result<void> ok = check_preparation_cancelled(cancel_); !ok) return ok;
    fs::path recovery = pack_dir;
    recovery += ".replaced";
    if (path_exists(pack_dir)) {
      if (Result<void> ok = reject_linked_path(pack_dir); !ok) return ok;
      if (path_exists(recovery)) return fail("Previous pack recovery directory exists");
      if (Result<void> ok = context_.rename_folder(pack_dir, recovery); !ok) return ok;
    }
    if (Result<void> moved = context_.rename_folder(staging, pack_dir); !moved) {
      if (path_exists(recovery)) (void)context_.rename_folder(recovery, pack_dir);
      (void)flush_folder(parent);
      return moved;
    }
    if (Result<void> ok = flush_folder(parent); !ok) return ok;
    if (Result<void> ok = flush_folder(root()); !ok) return ok;
    if (path_exists(recovery)) {
      std::error_code ec;
      fs::remove_all(recovery, ec);
      if (ec) return fail(ec.message());
    }
    return {};
  }

  const InstallerContext& context_;
  PackPlan& plan_;
  const CancelFlag& cancel_;
  ProgressThrottle& throttle_;
  std::optional<FileLock> lock_;
  // Saturated sum of download sizes, fixed at construction.
  uint64_t total_ = 0;
  // Bytes of downloads already staged and verified, in list order.
  uint64_t completed_ = 0;
  // Last count reported in any event, also written by downloads through ProgressReporter.
  uint64_t last_ = 0;
};

}  // namespace

fs::path audio_tool_pack_dir(const fs::path& root, const AudioToolPack& pack) {
  return root / audio_tool_folder_name(pack.kind) / audio_tool_identity(pack);
}

fs::path music_model_pack_dir(const Catalogue& catalogue, const fs::path& root, const ModelPack& pack) {
  return root / music_pack_folder_name(pack.model) / pipeline_identity(catalogue, pack.model);
}

// Only the pack's kind is passed on; the catalogue lookup decides.
std::optional<fs::path> installed_audio_tool_dir(const Catalogue& catalogue, const fs::path& root,
                                                 const AudioToolPack& pack) {
  return find_installed_audio_tool(catalogue, root, pack.kind);
}

std::optional<fs::path> installed_music_model_dir(const Catalogue& catalogue, const fs::path& root,
                                                  const ModelPack& pack) {
  return find_installed_music_model(catalogue, root, pack.model);
}

// Returns true for an empty list.
bool verify_pack_files(const std::vector<PackFile>& files, AssetVerifier& verifier, const fs::path& folder,
                       const CancelFlag& cancel) {
  for (const PackFile& file : files)
    if (!verify_asset(verifier, folder / file.path, file.bytes, file.sha256, cancel)) return false;
  return true;
}

// Only regular files at most the pinned size count: with pinned 100, a 120-byte final file and a
// 40-byte partial give 40.
uint64_t largest_candidate_size(const PackFile& file, const fs::path& staging) {
  uint64_t largest = 0;
  for (const fs::path& candidate : {staging / file.path, staging / (file.path + ".partial")}) {
    Result<FileIdentity> id = identity_at(candidate, false);
    if (id && id->type == FileType::Regular && id->size <= file.bytes) largest = std::max(largest, id->size);
  }
  return largest;
}

// Bytes already on disk for the listed files, saturated; check_free_space subtracts it from the
// total.
uint64_t staged_bytes_present(const std::vector<PackFile>& files, const fs::path& staging) {
  uint64_t sum = 0;
  for (const PackFile& file : files) sum = saturating_add(sum, largest_candidate_size(file, staging));
  return sum;
}

// Paths compare exactly. For a Medium music pack the installed list holds decoder.onnx and
// decoder.onnx.data, which no download is named after, so only those two sizes count.
uint64_t derived_file_bytes(const std::vector<PackFile>& installed, const std::vector<PackFile>& downloads) {
  uint64_t sum = 0;
  for (const PackFile& file : installed) {
    bool downloaded = false;
    for (const PackFile& download : downloads) downloaded = downloaded || download.path == file.path;
    if (!downloaded) sum = saturating_add(sum, file.bytes);
  }
  return sum;
}

// The flag is checked before and after the preparer, so a preparer that returns success after a
// cancel still ends the run as cancelled.
Result<void> call_pack_preparer(const std::optional<PackPreparer>& preparer, ModelKind kind, const fs::path& staging,
                                const CancelFlag& cancel) {
  if (Result<void> ok = check_preparation_cancelled(cancel); !ok) return ok;
  if (!preparer) return fail("Music file preparation stopped. Please try again.");
  if (Result<void> ok = (*preparer)(staging, kind, cancel); !ok) return ok;
  return check_preparation_cancelled(cancel);
}

// An error from audio_tool_files returns before any progress event. An error from
// audio_tool_pack_files leaves no downloads and an error as the installed list, which run reports
// after taking the lock and emitting CheckingSpace.
Result<fs::path> install_audio_tool(const Catalogue& catalogue, const InstallerContext& context, AudioToolKind kind,
                                    const CancelFlag& cancel, ProgressThrottle& throttle) {
  Result<AudioToolPack> pack = audio_tool_files(catalogue, kind);
  if (!pack) return fail(pack.error());
  // The files as they stand here: the engine's own copies replace downloads of Windows files.
  Result<AudioToolPack> here = audio_tool_pack_files(catalogue, kind);
  std::vector<PackFile> downloads = here ? here->files : std::vector<PackFile>{};
  Result<std::vector<PackFile>> installed =
      here ? Result<std::vector<PackFile>>(here->files) : Result<std::vector<PackFile>>(fail(here.error()));
  std::map<std::string, fs::path> engine_copies;
  // Files the engine can supply itself go into engine_copies by pack path and are copied instead
  // of downloaded.
  for (const PackFile& file : downloads)
    if (std::optional<fs::path> source = audio_tool_engine_copy(catalogue, kind, file.path))
      engine_copies.emplace(file.path, *source);
  // Indexed by the kind's value.
  static constexpr std::string_view display[] = {"Light audio encoder", "Full audio encoder", "Track listening files"};
  // Aggregate order follows PackPlan's fields. The quick-check lambda captures by reference; run
  // returns before this function does, so the captured objects outlive it.
  PackPlan plan{downloads,
                installed,
                audio_tool_folder_name(kind),
                audio_tool_identity(*pack),
                display[size_t(kind)],
                audio_tool_install_record(*pack),
                emit_tool_install_progress,
                std::nullopt,
                [&] { return installed_audio_tool_dir(catalogue, context.root, *pack); },
                std::move(engine_copies)};
  return PackInstall(context, plan, cancel, throttle).run();
}

Result<fs::path> install_music_model(const Catalogue& catalogue, const InstallerContext& context, ModelKind kind,
                                     const CancelFlag& cancel, ProgressThrottle& throttle) {
  // Downloads come from the catalogue's list for the kind, while the installed list and the record
  // are built from its descriptor; setting music to kind makes run call the preparer, and
  // engine_copies stays empty.
  ModelPack pack = model_download_list(catalogue, kind);
  PackPlan plan{pack.files,
                pipeline_installed_files(catalogue, kind),
                music_pack_folder_name(kind),
                pipeline_identity(catalogue, kind),
                kind == ModelKind::Medium ? "Full" : "Light",
                installation_receipt(catalogue, pack),
                emit_model_install_progress,
                kind,
                [&] { return installed_music_model_dir(catalogue, context.root, pack); }};
  return PackInstall(context, plan, cancel, throttle).run();
}

}  // namespace tamberlin
