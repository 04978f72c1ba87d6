/*
 * Blocks in the store's WaitReply until a message of a wanted kind appears in the thread or the
 * time runs out. The action first refuses lease flags that do not fit together, then fills one
 * WaitReplyInput and waits with a status line showing. A reply is printed as a one-line notice or
 * as its body, and a wait that ran out becomes an error.
 */
#include "base/poll.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/frame/inputs.h"
#include "cli/inbox/commands.h"
#include "protocol/to_json.h"
#include "store/inbox/inbox_store.h"
#include "store/vocabulary.h"

namespace cli::inbox {
namespace {

const std::vector<std::string> kPrintForms = {"line", "answer"};

}  // namespace

std::unique_ptr<Command> NewWaitReplyCommand() {
  auto cmd = std::make_unique<Command>("wait-reply", "Block until a reply-like message appears in a thread");
  // A read mark and a renewal are as right twice as once; reconnects until its time-out.
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->reads_only = true;
  cmd->Required("thread", "Thread ID")
      .String("after-message", "Resume after a known message ID")
      .Int64("after-event", "Resume after a known event ID")
      .String("kinds", "Comma-separated message kinds to wake on", "answer,control,result")
      .Choices("kinds", store::kMessageKinds, ChoiceRule::Offered)
      .Int("timeout-seconds", "Maximum time to wait; 0 waits forever")
      .Bool("keep-lease",
            "Keep the caller's lease on the thread while waiting (needs --agent): renew it whenever less than a "
            "third of its length remains")
      .Int("lease-seconds",
           "Lease duration of each renewal with --keep-lease (default: as long as the lease held when the wait "
           "begins)")
      .String("print", "What to print when a reply comes: line (the reply line) or answer (the reply's body)",
              "line")
      .Examples(
          "# after asking a question: block until the answer comes\n"
          "inbox --agent bob wait-reply --thread thr_0123\n"
          "# the answer itself, for the worker to read\n"
          "answer=\"$(inbox --agent bob wait-reply --thread thr_0123 --print answer)\"\n"
          "# give up after ten minutes (exit 10)\n"
          "inbox --agent bob wait-reply --thread thr_0123 --timeout-seconds 600");
  cmd->Choices("print", kPrintForms, ChoiceRule::One);
  cmd->action = [](Invocation& inv) -> Status {
    const bool keep_lease = inv.Bool("keep-lease");
    // Renewing needs the lease's owner. This is checked before the wait, since a caller should not
    // block first and learn of it later.
    if (keep_lease && IsBlank(inv.String("agent")))
      return Fail(MissingAgentError("agent is required with --keep-lease"));
    // Whether the flag was given is tested, not its value, so even a given value equal to the
    // default is refused instead of being ignored without a word.
    if (!keep_lease && inv.Changed("lease-seconds"))
      return Fail(InvalidInputError("lease-seconds applies only with --keep-lease"));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::InboxStore inbox(db);
    store::WaitReplyInput input;
    // The completed ID is stored in the input itself, so the status line below shows the full ID
    // even when a prefix was typed.
    TRY_ASSIGN(input.thread_id, inbox.ResolveThreadId(inv.String("thread")));
    input.after_message_id = inv.String("after-message");
    input.after_event_id = inv.Int("after-event");
    input.kinds = SplitCommaList(inv.String("kinds"));
    input.agent = inv.String("agent");
    input.timeout = WaitTimeout(inv.Int("timeout-seconds"));
    input.keep_lease = keep_lease ? store::KeepLease::Yes : store::KeepLease::No;
    // Stays unset when the flag is absent, which leaves the store to use the length of the lease
    // held when the wait begins. Copying the flag's value in every case would pass its default off
    // as a chosen length.
    if (inv.Changed("lease-seconds")) input.lease_seconds = inv.Int("lease-seconds");
    // This lambda is called on the spot and exists for its scope: `status` is destroyed as soon as
    // the wait returns, before any result or error is printed.
    auto waited = [&] {
      StatusLine status(inv.terminal(), inv.err());
      status.Show("waiting for a reply (" + inv.String("kinds") + ") on thread " + input.thread_id + " since " +
                  ClockNow());
      return inbox.WaitReply(Context::Background(), input);
    }();
    TRY_ASSIGN(auto result, std::move(waited));
    // Running out of time is not a failure of the store call: it succeeds with `woke` false.
    // Turning that into the no-matching-work error gives scripts the exit code 10 named in the
    // examples, so they can tell it from a reply.
    if (!result.woke) return Fail(NoMatchingWorkError("no matching reply before timeout"));

    protocol::Data data;
    data.SetBool("woke", true);
    // A later wait can pass this number as --after-event to resume behind this reply.
    data.SetInt("next_event_id", result.next_event_id);
    data.SetJson("message", protocol::ToJson(result.message));
    // The key appears only when the store reports an expiry, so its absence must not be read as an
    // expired lease.
    if (result.lease_expires_at) data.SetString("lease_expires_at", FormatTime(*result.lease_expires_at));
    if (inv.String("print") == "answer") {
      std::string body = result.message.body;
      // Ends the body with a newline unless it has one: "yes" prints as "yes\n", and "yes\n" is
      // unchanged. An empty body prints nothing, not an empty line.
      if (!body.empty() && !body.ends_with('\n')) body += '\n';
      return inv.Emit(data, body);
    }
    return inv.Emit(data, "reply received on thread " + result.message.thread_id + " at event " +
                              std::to_string(result.next_event_id) + "\n");
  };
  return cmd;
}

}  // namespace cli::inbox
