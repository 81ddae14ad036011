// Registered worker sessions: the reader, the dispatcher and the writer
// threads, heartbeats, the end of sessions and the retirement of a session
// that a re-registration replaced.

#include <map>

#include "control/command_messages.h"
#include "control/outbox.h"
#include "control/worker_messages.h"
#include "coordinator/coordinator.h"
#include "coordinator/worker_session.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/network/connection.h"

namespace rivul::cluster {

// Starts the writer, the dispatcher and then the reader. Failures are not reported to the caller;
// each failed start sets by hand the done flag that its thread would have set, so
// reap_finished_workers_ can still release the session. The dispatcher must exist before the
// reader, because the reader's exit path stops and joins it.
void Coordinator::start_reader_for_(const std::shared_ptr<WorkerConnection>& session,
                                    const std::shared_ptr<WorkerConnection>& previous, bool previous_lost) {
  try {
    // The lambda holds the outbox and the flag, not the session. The release store pairs with the
    // acquire load in reap_finished_workers_.
    session->writer_thread = std::thread([outbox = session->outbox, done = session->writer_done] {
      outbox->run_writer();
      done->store(true, std::memory_order_release);
    });
  } catch (const std::exception& e) {
    session->outbox->abort("its writer thread could not be started");
    session->writer_done->store(true, std::memory_order_release);
    log::error("coordinator.worker", "could not start the writer thread for worker '" + session->id + "': " +
                                         e.what() + "; dropping its connection");
  }

  auto queue = std::make_shared<WorkerDispatchQueue>();
  try {
    // Retirement of the old session runs on this thread, so the reader can start meanwhile:
    // heartbeats are answered while other frames wait in the queue.
    queue->dispatcher = std::thread([this, session, queue, previous, previous_lost] {
      // No frame of the new session is handled before every frame of the old one.
      if (previous) retire_replaced_session_(*session, previous, previous_lost);
      try {
        worker_dispatch_loop_(session, *queue);
      } catch (...) {
        // An exception that left the thread function would end the process. Marking the queue dead
        // instead makes the reader return after its next frame.
        queue->dead.store(true, std::memory_order_release);
      }
    });
  } catch (const std::exception& e) {
    session_start_failed_(*session, "dispatch", e.what());
    // With no dispatcher to do it, the retirement runs on the calling thread and blocks until the
    // old session's threads have ended.
    if (previous) retire_replaced_session_(*session, previous, previous_lost);
    return;
  }

  try {
    session->reader_thread = std::thread([this, session, queue] { worker_reader_loop_(session, *queue); });
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(queue->mutex);
      queue->stop = true;
    }
    queue->cv.notify_all();
    // No reader exists to join the dispatcher, so it is joined here; destroying a std::thread that
    // is still joinable would terminate the process. The join also waits for any retirement the
    // dispatcher is running.
    queue->dispatcher.join();
    session_start_failed_(*session, "reader", e.what());
  }
}

void Coordinator::session_start_failed_(WorkerConnection& session, const std::string& thread_name,
                                        const std::string& error) noexcept {
  if (session.connection) session.connection->shutdown_read();
  session.outbox->abort("the session's threads could not all be started");
  session.reader_done->store(true, std::memory_order_release);
  // Building the message can throw, and an exception leaving a noexcept function terminates, so a
  // failed log line is swallowed.
  try {
    log::error("coordinator.worker", "could not start the " + thread_name + " thread for worker '" + session.id +
                                         "': " + error + "; dropping its connection");
  } catch (...) {
  }
}

void Coordinator::worker_reader_loop_(const std::shared_ptr<WorkerConnection>& session, WorkerDispatchQueue& queue) {
  // However the reader ends, the dispatcher drains what is queued and ends too.
  struct JoinDispatcher {
    WorkerDispatchQueue& queue;
    WorkerConnection& session;
    ~JoinDispatcher() {
      {
        // The flag changes under the mutex so that the dispatcher cannot test its wait condition,
        // miss the change and then sleep through the notification.
        std::lock_guard lock(queue.mutex);
        queue.stop = true;
      }
      queue.cv.notify_all();
      if (queue.dispatcher.joinable()) queue.dispatcher.join();
      // Set only after the join, so a true reader_done also means that the dispatcher has
      // finished. Retirement and reaping rely on this order.
      session.reader_done->store(true, std::memory_order_release);
    }
  } join{queue, *session};

  // A negative setting becomes 0 before the cast, which would otherwise turn it into a huge limit.
  // With 0, a frame is accepted only when the queue is empty.
  const auto max_frames = static_cast<std::uint64_t>(std::max<std::int64_t>(0, config_.max_worker_dispatch_backlog_frames));
  const auto max_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, config_.max_worker_dispatch_backlog_bytes));
  try {
    while (!stopping_.load(std::memory_order_acquire)) {
      // The local copy keeps the connection alive for the whole blocking read.
      const std::shared_ptr<network::Connection> connection = session->connection;
      if (!connection) return;
      std::vector<std::byte> frame;
      if (read_frame(*connection, kSessionFrameLimit, frame) != FrameRead::ok) return;
      if (queue.dead.load(std::memory_order_acquire)) return;
      // A lost session's frames are still read but thrown away, and they do not refresh
      // last_heard.
      if (session->lost.load(std::memory_order_acquire)) continue;
      // Any frame counts as a sign of life, not just a heartbeat, and it counts on arrival rather
      // than when it is handled.
      session->last_heard.store(steady_now_ns(), std::memory_order_release);
      if (!frame.empty() && frame[0] == static_cast<std::byte>(MessageKind::Heartbeat)) {
        // Answered here, never queued: a slow handler cannot make the worker look dead.
        try {
          MessageReader reader(std::move(frame));
          reader.read_u8();
          answer_heartbeat_(*session, reader);
        } catch (const std::exception& e) {
          drop_worker_(*session, queue, std::string("frame did not decode: ") + e.what());
          return;
        }
        continue;
      }
      const std::uint64_t size = frame.size();
      {
        std::unique_lock lock(queue.mutex);
        // An empty queue takes a frame of any size, so a single frame over the byte limit still
        // gets through. With a limit of 1000 bytes and 900 queued, a 200-byte frame gives 1100 and
        // drops the worker; the same frame on an empty queue is accepted.
        if (queue.frames.empty() || (queue.frames.size() < max_frames && queue.bytes + size <= max_bytes)) {
          queue.frames.push_back(std::move(frame));
          queue.bytes += size;
          lock.unlock();
          queue.cv.notify_one();
          continue;
        }
      }
      drop_worker_(*session, queue,
                   "its dispatch backlog exceeded " + std::to_string(config_.max_worker_dispatch_backlog_frames) +
                       " frames or " + std::to_string(config_.max_worker_dispatch_backlog_bytes) +
                       " bytes (max_worker_dispatch_backlog_frames / _bytes)");
      return;
    }
  } catch (const std::exception& e) {
    drop_worker_(*session, queue, std::string("its reader failed: ") + e.what());
  } catch (...) {
    drop_worker_(*session, queue, "its reader failed");
  }
}

// Discards the backlog and marks the queue dead; it joins nothing and does not touch the
// connection. Both loops can call it: the caller returns right after, and the other loop ends when
// it next sees the dead flag.
void Coordinator::drop_worker_(WorkerConnection& session, WorkerDispatchQueue& queue, const std::string& reason) {
  {
    std::lock_guard lock(queue.mutex);
    queue.dead.store(true, std::memory_order_release);
    queue.frames.clear();
    queue.bytes = 0;
  }
  queue.cv.notify_all();
  // Counted before the line is written: whoever reads the line sees the count.
  metrics::orch::malformed_frame();
  log::warn("coordinator.worker", "dropping worker '" + session.id + "': " + reason);
}

void Coordinator::worker_dispatch_loop_(const std::shared_ptr<WorkerConnection>& session, WorkerDispatchQueue& queue) {
  for (;;) {
    std::vector<std::byte> frame;
    {
      std::unique_lock lock(queue.mutex);
      queue.cv.wait(lock, [&] {
        return !queue.frames.empty() || queue.stop || queue.dead.load(std::memory_order_acquire);
      });
      // Dead wins over queued frames, while stop does not: after stop the loop keeps taking frames
      // until the queue is empty, then returns.
      if (queue.dead.load(std::memory_order_acquire) || queue.frames.empty()) return;
      frame = std::move(queue.frames.front());
      queue.frames.pop_front();
      // The size is read from the frame after the move, so it matches what the reader added. A
      // frame being handled no longer counts towards the backlog.
      queue.bytes -= frame.size();
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    if (session->lost.load(std::memory_order_acquire)) continue;
    try {
      MessageReader reader(std::move(frame));
      dispatch_worker_frame_(session, reader);
    } catch (const std::exception& e) {
      drop_worker_(*session, queue, std::string("frame did not decode: ") + e.what());
      return;
    }
  }
}

void Coordinator::dispatch_worker_frame_(const std::shared_ptr<WorkerConnection>& session, MessageReader& reader) {
  const std::uint8_t kind = reader.read_u8();
  switch (static_cast<MessageKind>(kind)) {
    case MessageKind::Heartbeat:
      answer_heartbeat_(*session, reader);
      return;
    case MessageKind::BeginRescaleAck:
      handle_begin_rescale_ack_(reader, session);
      return;
    case MessageKind::SubtaskFinished:
      handle_subtask_finished_(reader, session);
      return;
    case MessageKind::SubtaskListening:
      handle_subtask_listening_(reader, session);
      return;
    case MessageKind::RequestFinalCheckpoint:
      handle_request_final_checkpoint_(reader, session);
      return;
    case MessageKind::SubtaskCheckpointed:
      handle_subtask_checkpointed_(reader, session);
      return;
    case MessageKind::CommitConfirmed:
      handle_commit_confirmed_(reader, session);
      return;
    // An unknown kind is counted and logged but does not throw, so the session carries on, unlike
    // a frame that fails to decode.
    default:
      break;
  }
  MetricsRegistry::global().counter(metrics::name::unknown_control_frames_total).inc();
  log::warn("coordinator.protocol", "dropping an unrecognised control frame (kind " + std::to_string(kind) +
                                        "): this build cannot handle it, so whatever the peer expected of it will "
                                        "not happen");
}

void Coordinator::answer_heartbeat_(WorkerConnection& session, MessageReader& reader) {
  const HeartbeatMsg heartbeat = decode_heartbeat(reader);
  // The throw is caught by the calling loop, which drops the worker.
  if (heartbeat.worker_id != session.id) {
    throw std::runtime_error("Heartbeat names worker '" + heartbeat.worker_id + "', but this session belongs to '" +
                             session.id + "'");
  }
  // Sessions at protocol version 1 or below have their heartbeat checked but get no answer;
  // version 2 is the first to receive one.
  if (session.protocol_version <= 1 || !session.connection) return;
  HeartbeatAckMsg ack;
  ack.worker_id = session.id;
  ack.sequence = heartbeat.sequence;
  auto frame = std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::HeartbeatAck, ack));
  if (!session.outbox || session.outbox->post(std::move(frame), FrameClass::control)) session.connection->close();
}

// Releases sessions whose threads have all finished and returns how many still hold a connection.
// With one session fully done, one with only its reader done and one running, the result is 2.
std::size_t Coordinator::reap_finished_workers_() {
  std::vector<std::thread> finished;
  std::size_t live = 0;
  {
    std::lock_guard lock(state_mutex_);
    for (auto& [id, s] : sessions_) {
      if (s->reader_done->load(std::memory_order_acquire) && s->writer_done->load(std::memory_order_acquire)) {
        if (s->reader_thread.joinable()) finished.push_back(std::move(s->reader_thread));
        if (s->writer_thread.joinable()) finished.push_back(std::move(s->writer_thread));
        s->connection.reset();
        if (s->outbox) s->outbox->release_transport();
      }
      if (s->connection) ++live;
    }
  }
  // Joined after state_mutex_ is released, so other users of the lock do not wait for threads to
  // exit.
  for (auto& t : finished) t.join();
  return live;
}

void Coordinator::retire_replaced_session_(WorkerConnection& session, const std::shared_ptr<WorkerConnection>& previous,
                                           bool previous_lost) noexcept {
  try {
    retire_replaced_session_unguarded_(session, previous, previous_lost);
  } catch (const std::exception& e) {
    try {
      log::error("coordinator.register",
                 "worker=" + session.id + ": retiring the previous session failed: " + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  // Repeats the joins in case the guarded part threw before reaching them; after a normal run
  // neither thread is joinable and this does nothing.
  try {
    if (previous->reader_thread.joinable()) previous->reader_thread.join();
    if (previous->writer_thread.joinable()) previous->writer_thread.join();
  } catch (...) {
  }
  std::lock_guard lock(state_mutex_);
  previous->connection.reset();
  if (previous->outbox) previous->outbox->release_transport();
  // Cleared on every path, even after a failed retirement, and only once the old transport is
  // released.
  session.retiring_previous = false;
}

void Coordinator::retire_replaced_session_unguarded_(WorkerConnection& session,
                                                     const std::shared_ptr<WorkerConnection>& previous,
                                                     bool previous_lost) {
  // The previous outbox was aborted at registration, which closed its
  // connection: both threads are ending, and the reader has handled every
  // frame the old session queued.
  if (previous->reader_thread.joinable()) previous->reader_thread.join();
  if (previous->writer_thread.joinable()) previous->writer_thread.join();
  if (stopping_.load(std::memory_order_acquire)) return;
  log::info("coordinator.register", "worker=" + session.id + " re-registered; previous session retired");
  retire_previous_session_subtasks_(session.id, session.session_number);
  // The old slots enter the metrics only if the previous session was not already lost. Going from
  // 4 slots with 3 used to 8 slots reports (4, 3, 8); if the old session was lost, only the 8 are
  // reported.
  if (previous_lost) {
    metrics::coordinator::worker_registered(session.slots_total);
    return;
  }
  std::uint32_t used = 0;
  {
    std::lock_guard lock(state_mutex_);
    used = previous->slots_used;
    // Set under the same lock that reads slots_used, so no other holder of state_mutex_ can come
    // between the two.
    previous->slot_gauges_settled = true;
  }
  metrics::coordinator::worker_session_replaced(previous->slots_total, used, session.slots_total);
}

// Encodes one cancel frame per job and shares it between outboxes: the pairs (A, 7), (B, 7), (A,
// 9) build two frames and make three posts.
void Coordinator::post_cancels_(const std::vector<std::pair<std::shared_ptr<Outbox>, std::uint64_t>>& cancels) {
  std::map<std::uint64_t, std::shared_ptr<const std::vector<std::byte>>> frames;
  for (const auto& [outbox, job_id] : cancels) {
    if (!outbox) continue;
    // Indexing inserts a null pointer for a job not seen before, which is what marks its frame as
    // still to be built.
    auto& frame = frames[job_id];
    if (!frame) {
      StopSubtasksMsg cancel;
      cancel.job_id = job_id;
      frame = std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::CancelJob, cancel));
    }
    outbox->post(frame, FrameClass::control);
  }
}

}  // namespace rivul::cluster
