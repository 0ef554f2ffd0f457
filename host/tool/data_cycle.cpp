/*
 * Runs the host's side of the data cycle. run() waits on the mailbox for a notification or the
 * poll interval, fetches the pending events from the CoreLink and hands them to serve(), which
 * calls one serve_* method per set event bit and prints what it learns to out_. When the link is
 * found down, reconnect() dials again and reruns bring_up, and the loop then fetches at once,
 * because events left pending across the gap notify nobody. The last printed status, the last
 * printed outputs and the output-size warning flag persist between rounds, so only changes are
 * printed and the warning appears once. stats_ counts cycles, notifications and reconnects, and
 * elapsed is set on every return from run().
 */
#include "host/tool/data_cycle.h"

#include <algorithm>

#include "host/tool/images.h"
#include "host/tool/names.h"

namespace vexa::tool {
namespace {

using Clock = Mailbox::Clock;
using host::kEventInputsRequested;
using host::kEventMessage;
using host::kEventNewOutputs;
using host::kEventParamWritten;
using host::kEventStatusChanged;

// The core queues at most 10 messages; the bound only guards against a
// core that never answers -1.
constexpr int kMaxMessagesPerEvent = 64;

// Totals the parameters over all slots, which serve_written_params uses to scale its fetch bound;
// slots with 3 and 2 params give 5, so the bound is 18.
size_t param_count(const Description& d) {
  size_t n = 0;
  for (const auto& slot : d.slots) n += slot.params.size();
  return n;
}

}  // namespace

DataCycle::DataCycle(CoreLink& link, const Description& d, Mailbox& mailbox, std::ostream& out, CycleOptions options)
    : link_(link), d_(d), mailbox_(mailbox), out_(out), options_(std::move(options)) {}

// The loop ends at the first of three conditions: a stop request, the optional cycle count, or the
// end time. With no duration, end is time_point::max() and is never reached.
bool DataCycle::done(Clock::time_point end) const {
  return mailbox_.stop_requested() || (options_.cycles && stats_.cycles >= *options_.cycles) || Clock::now() >= end;
}

std::optional<std::string> DataCycle::run() {
  const auto start = Clock::now();
  const auto end = options_.duration ? start + *options_.duration : Clock::time_point::max();
  // Events that were pending before the mask was set (or before a
  // reconnect) notify nobody until they are fetched once: fetch at once.
  bool fetch_now = true;
  while (!done(end)) {
    if (!fetch_now) {
      // Waits no later than the poll interval or the run's end, and adds whatever wait_until
      // returns to the notification count.
      stats_.notifications += mailbox_.wait_until(std::min(end, Clock::now() + options_.poll));
      // Checks again after the wait, so a stop or deadline that arrived during it does not cause
      // one more fetch.
      if (done(end)) break;
    }
    fetch_now = false;
    if (!link_.connected()) {
      // nullopt covers success, a stop request and running out of time. In the last case done()
      // ends the loop, and the check after it reports the link as lost.
      if (auto error = reconnect(end)) {
        stats_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return error;
      }
      fetch_now = true;
      continue;
    }
    if (const auto events = link_.get_events()) {
      serve(events->events);
    }
    // A failed call shows as a lost link on the next pass.
  }
  stats_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (!mailbox_.stop_requested() && !link_.connected()) {
    return "the link to the core was lost and not re-established before the end of the run";
  }
  return std::nullopt;
}

bool DataCycle::serve(uint32_t events) {
  bool ok = true;
  // `ok = f() && ok` calls f before testing ok, so a failed serve never causes a later bit to be
  // skipped.
  if (events & kEventInputsRequested) ok = serve_inputs() && ok;
  if (events & kEventStatusChanged) ok = serve_status() && ok;
  if (events & kEventMessage) ok = serve_messages() && ok;
  if (events & kEventParamWritten) ok = serve_written_params() && ok;
  if (events & kEventNewOutputs) ok = serve_outputs() && ok;
  // Counts one cycle per event round, not per bit: a round with both inputs requested and new
  // outputs raises stats_.cycles by 1.
  if (events & (kEventInputsRequested | kEventNewOutputs)) ++stats_.cycles;
  return ok;
}

bool DataCycle::serve_inputs() { return link_.set_inputs(options_.inputs); }

bool DataCycle::serve_status() {
  const auto status = link_.get_status();
  if (!status) return false;
  // status_ starts empty, so the first status read always prints; after that, only changes print.
  if (status_ != status->status) {
    out_ << "status: " << status_text(status->status) << '\n' << std::flush;
    status_ = status->status;
  }
  return true;
}

bool DataCycle::serve_messages() {
  // Drains messages until the core answers a negative rc. A failed call returns false at once and
  // leaves the rest for a later round.
  for (int i = 0; i < kMaxMessagesPerEvent; ++i) {
    const auto reply = link_.get_message();
    if (!reply) return false;
    if (reply->rc < 0) break;
    out_ << "message: " << message_id_name(reply->message.id);
    if (reply->message.id == host::kMessageIdError) {
      out_ << ' ' << error_name(reply->message.error) << " (code " << reply->message.error << ')';
    }
    out_ << '\n' << std::flush;
  }
  return true;
}

bool DataCycle::serve_written_params() {
  // Each parameter is reported once per write; a bus that keeps writing
  // while we fetch can add a few more.
  const size_t bound = 2 * param_count(d_) + 8;
  for (size_t i = 0; i < bound; ++i) {
    const auto written = link_.get_written_param();
    if (!written) return false;
    if (written->rc < 0) break;
    out_ << "param written: slot " << written->slot;
    // A report naming a slot or parameter outside the description is printed raw in hex rather
    // than indexed.
    if (written->slot < d_.slots.size() && written->param < d_.slots[written->slot].params.size()) {
      const SlotDescription& slot = d_.slots[written->slot];
      const vx_param_t& param = slot.params[written->param];
      out_ << " \"" << slot.cfg.name << "\" param " << written->param << " \"" << param.name.value_or("")
           << "\" = " << format_param_value(param, written->value);
    } else {
      out_ << " param " << written->param << " = " << hex_bytes(written->value);
    }
    out_ << '\n' << std::flush;
  }
  return true;
}

bool DataCycle::serve_outputs() {
  auto image = link_.get_outputs();
  if (!image) return false;
  // The image is not decoded against a layout it does not match, and the warning prints once per
  // DataCycle.
  if (image->size() != d_.sizes.output_whole) {
    if (!warned_output_size_) {
      out_ << "warning: the core's output image has " << image->size() << " bytes, the description gives "
           << d_.sizes.output_whole << '\n'
           << std::flush;
      warned_output_size_ = true;
    }
    return true;
  }
  if (!options_.show_outputs || d_.sizes.output_whole == 0) return true;
  // Outside verbose mode an image prints only when it differs from the last printed one, and
  // last_outputs_ changes only when something prints.
  if (options_.verbose || last_outputs_ != *image) {
    out_ << "outputs: " << format_outputs(d_, *image);
    if (options_.verbose) out_ << " [" << hex_bytes(*image) << ']';
    out_ << '\n' << std::flush;
    last_outputs_ = std::move(image);
  }
  return true;
}

std::optional<std::string> DataCycle::reconnect(Clock::time_point end) {
  const uint32_t limit = options_.reconnect_limit;
  // A limit of 0 turns a lost link into an error without any attempt.
  if (limit == 0) return "the link to the core was lost (no reconnect with --reconnect-limit 0)";
  out_ << "link lost; reconnecting\n" << std::flush;
  uint32_t failed = 0;
  while (failed < limit) {
    if (mailbox_.stop_requested()) return std::nullopt;
    if (Clock::now() >= end) break;  // run() reports the link as still down
    if (link_.connect(options_.reconnect_attempt)) {
      bool configured_before = false;
      if (auto error = bring_up(link_, d_, mailbox_, options_.session, true, options_.inputs, configured_before)) {
        if (mailbox_.stop_requested()) return std::nullopt;
        // An error while the link is still up ends the run. If the link dropped again, the attempt
        // counts as failed and the loop goes on.
        if (link_.connected()) return "after reconnecting: " + *error;
        // Lost again on the way: one more failed attempt.
      } else {
        ++stats_.reconnects;
        out_ << (configured_before ? "reconnected; the core kept its configuration\n"
                                   : "reconnected; the core had no configuration and was configured again\n")
             << std::flush;
        // Clearing status_ makes serve_status print the current status after reconnecting even
        // when it is unchanged; its result is ignored.
        status_.reset();
        serve_status();
        return std::nullopt;
      }
    }
    // connect() gives up at once when nothing can be dialled at all.
    if (++failed < limit) mailbox_.wait_until(std::min(end, Clock::now() + std::chrono::milliseconds(100)));
  }
  // Reached with failed below limit only through the time break above; running out of attempts
  // leaves failed equal to limit.
  if (failed < limit) return std::nullopt;
  return "the link to the core was lost and " + std::to_string(failed) +
         " reconnect attempts in a row failed (--reconnect-limit " + std::to_string(limit) + ")";
}

}  // namespace vexa::tool
