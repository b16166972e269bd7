// Setup operations: the busy marks, the elevation refusal, running one setup
// child with its output pumps, and the setup events.
#include "setup/setup_operations.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "paths/workspace.h"
#include "platform/pipes.h"
#include "platform/system.h"

namespace tarn {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ busy marks

Status begin_setup(SetupState& setup) {
  auto guard = lock_workspace(setup.run);
  if (!guard) return guard.error();
  if (!setup.try_set_busy()) return error(kAnotherSetupSentence);
  setup.cancel.store(false);
  setup.run->set_setup_active(true);
  return {};
}  // the guard is released here, on every path

void end_setup(SetupState& setup) {
  JobHandle released;
  {
    std::lock_guard lock(setup.setup_job_mutex);
    if (setup.setup_job) released = std::move(*setup.setup_job);
    setup.setup_job.reset();
  }
  // Dropped outside the lock: the last share of a job kills what is left of
  // its group and reaps it.
  released.reset();
  setup.set_busy(false);
  setup.run->set_setup_active(false);
}

Status refuse_if_elevated() {
  if (process_is_elevated()) return error(kElevatedSetupSentence);
  return {};
}

// ------------------------------------------------------- the line channel

SetupLineSender::SetupLineSender(std::shared_ptr<detail::SetupLineChannelState> channel)
    : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

SetupLineSender::SetupLineSender(const SetupLineSender& other) : SetupLineSender(other.channel_) {}

SetupLineSender::SetupLineSender(SetupLineSender&& other) noexcept : channel_(std::move(other.channel_)) {}

SetupLineSender::~SetupLineSender() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    --channel_->senders;
  }
  channel_->changed.notify_all();
}

bool SetupLineSender::send(std::string line) const {
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone) return false;
    channel_->lines.push_back(std::move(line));
  }
  channel_->changed.notify_all();
  return true;
}

SetupLineReceiver::SetupLineReceiver(std::shared_ptr<detail::SetupLineChannelState> channel)
    : channel_(std::move(channel)) {}

SetupLineReceiver::~SetupLineReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  channel_->lines.clear();
}

ReceivedLine SetupLineReceiver::receive_until(Clock::time_point until) {
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait_until(lock, until, [&] { return !channel_->lines.empty() || channel_->senders == 0; });
  if (!channel_->lines.empty()) {
    ReceivedLine received{ReceivedLine::Kind::Line, std::move(channel_->lines.front())};
    channel_->lines.pop_front();
    return received;
  }
  if (channel_->senders == 0) return {ReceivedLine::Kind::Ended, {}};
  return {ReceivedLine::Kind::Timeout, {}};
}

SetupLineChannel make_setup_line_channel() {
  auto state = std::make_shared<detail::SetupLineChannelState>();
  return {SetupLineSender(state), SetupLineReceiver(state)};
}

// ------------------------------------------------------------------ pumps

namespace {

void send_line(const SetupLineSender& sender, std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  std::string_view trimmed = trim_white_space(text);
  // A receiver that stopped listening is no reason to stop reading: the
  // child must never block on a full pipe.
  if (!trimmed.empty()) (void)sender.send(std::string(trimmed));
}

}  // namespace

void pump_setup_output(SetupLineSender sender, int fd) {
  std::string pending;
  char chunk[kPumpChunk];
  for (;;) {
    const long n = read_from_pipe(fd, chunk, sizeof chunk);
    if (n <= 0) break;  // the end of the output, or a read error
    const std::size_t scanned = pending.size();  // no line end before this
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t line_start = 0;
    for (std::size_t i = scanned; i < pending.size(); ++i) {
      if (pending[i] != '\r' && pending[i] != '\n') continue;
      send_line(sender, std::string_view(pending).substr(line_start, i - line_start));
      line_start = i + 1;
    }
    pending.erase(0, line_start);
    if (pending.size() > kPendingLineLimit) pending.erase(0, pending.size() - kPendingLineLimit);
  }
  if (!pending.empty()) send_line(sender, pending);
  close_pipe(fd);
}

Result<SetupLineReceiver> spawn_output_pumps(int stdout_fd, int stderr_fd) {
  SetupLineChannel channel = make_setup_line_channel();
  int fds[2] = {stdout_fd, stderr_fd};
  for (int& fd : fds) {
    if (fd < 0) continue;
    try {
      std::thread(pump_setup_output, SetupLineSender(channel.sender), fd).detach();
      fd = -1;
    } catch (const std::system_error& e) {
      for (int left : fds) close_pipe(left);
      return error(e.code().message());
    }
  }
  // The channel ends exactly when both pumps have ended.
  { SetupLineSender dropped = std::move(channel.sender); }
  return std::move(channel.receiver);
}

// ---------------------------------------------------------------- waiting

Result<std::optional<std::string>> next_setup_line(SetupLineReceiver& receiver, const JobHandle& job,
                                                   const SetupState& setup, Clock::time_point deadline) {
  while (!setup.cancel.load()) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    ReceivedLine received = receiver.receive_until(now + kSetupSlice);
    if (received.kind == ReceivedLine::Kind::Line) return std::optional<std::string>(std::move(received.line));
    // Output that ends because the job was terminated for a cancel is the
    // cancel's doing, not the child's end.
    if (received.kind == ReceivedLine::Kind::Ended && !setup.cancel.load()) return std::optional<std::string>();
  }
  if (job) job->terminate(1);
  return error(setup.cancel.load() ? kSetupCancelledSentence : kSetupTooLongSentence);
}

void OutputTail::push(std::string line) {
  lines_.push_back(std::move(line));
  while (lines_.size() > kLimit) lines_.pop_front();
}

std::string OutputTail::joined(std::string_view separator) const {
  std::string text;
  bool first = true;
  for (const auto& line : lines_) {
    if (!first) text += separator;
    text += line;
    first = false;
  }
  return text;
}

namespace {

Clock::time_point deadline_after(double seconds) {
  // Clamped so that the deadline cannot overflow the clock.
  const double limited = std::isnan(seconds) || seconds < 0 ? 0.0 : std::min(seconds, 1e9);
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limited));
}

void empty_job_slot(SetupState& setup, const JobHandle& job) {
  JobHandle released;
  {
    std::lock_guard lock(setup.setup_job_mutex);
    if (setup.setup_job && *setup.setup_job == job) {
      released = std::move(*setup.setup_job);
      setup.setup_job.reset();
    }
  }
}

}  // namespace

Result<int> run_setup_child(SetupState& setup, const ChildCommand& command, double limit_seconds,
                            const std::function<std::string(const std::string&)>& start_failure, OutputTail& tail,
                            const std::function<void(const std::string&)>& on_line) {
  auto created = create_kill_on_close_job();
  if (!created) return created.error();
  // Declared before the child so that this call's share of the job is
  // dropped last, after the child's handles.
  JobHandle job = std::move(*created);

  auto spawned = spawn_child(command, job, SpawnOptions{StdStream::Pipe, StdStream::Pipe});
  if (!spawned) return error(start_failure(spawned.message()));
  Child child = std::move(*spawned);
  auto stop_child = [&] {
    child.kill();
    (void)child.wait();
  };

  {
    std::optional<JobHandle> replaced = job;
    std::lock_guard lock(setup.setup_job_mutex);
    setup.setup_job.swap(replaced);
  }
  // A cancel that came before the job was published is not lost.
  if (setup.cancel.load()) job->terminate(1);

  auto pumps = spawn_output_pumps(child.take_stdout(), child.take_stderr());
  if (!pumps) {
    job->terminate(1);
    stop_child();
    empty_job_slot(setup, job);
    return pumps.error();
  }
  SetupLineReceiver receiver = std::move(*pumps);

  const auto deadline = deadline_after(limit_seconds);
  for (;;) {
    auto line = next_setup_line(receiver, job, setup, deadline);
    if (!line) {
      stop_child();
      return line.error();
    }
    if (!*line) break;  // the output has ended
    tail.push(**line);
    on_line(**line);
  }

  for (bool first = true;; first = false) {
    // Each slice ends early when the child exits.
    auto exited = first ? child.try_wait() : child.wait_for(kSetupSlice);
    if (!exited) return exited.error();
    if (*exited) {
      empty_job_slot(setup, job);
      // A child that a cancel ended did not fail on its own.
      if (setup.cancel.load()) return error(kSetupStoppedSentence);
      return **exited;
    }
    if (setup.cancel.load() || Clock::now() >= deadline) {
      job->terminate(1);
      stop_child();
      return error(kSetupStoppedSentence);
    }
  }
}

// ----------------------------------------------------------------- events

void emit_setup_progress(Shell& shell, std::string_view operation, const std::string& text, double fraction) {
  // Also a NaN becomes 0.
  const double clamped = fraction >= 0 ? std::min(fraction, 1.0) : 0.0;
  Json payload = Json::object();
  payload["operation"] = std::string(operation);
  payload["text"] = text;
  payload["fraction"] = json_number(clamped);
  (void)shell.emit(kSetupProgressEvent, payload);
}

void emit_setup_done(Shell& shell, std::string_view operation, const std::filesystem::path& root) {
  const bool compiled = !compiled_state_problem(root, benchmark_binary_in(root));
  Json payload = Json::object();
  payload["operation"] = std::string(operation);
  payload["root"] = root.string();
  payload["tarnCompiled"] = compiled;
  (void)shell.emit(kSetupDoneEvent, payload);
}

void emit_setup_failed(Shell& shell, const std::string& text) { (void)shell.emit(kSetupFailedEvent, Json(text)); }

}  // namespace tarn
