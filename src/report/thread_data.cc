/*
 * Puts a thread's record and its messages, each as finished JSON text, into one `data` object.
 */
#include "report/thread_data.h"

#include "protocol/to_json.h"

namespace report {

protocol::Data ThreadData(const store::ThreadDetail& detail) {
  protocol::Data data;
  data.SetJson("thread", protocol::ToJson(detail.thread));
  data.SetJson("messages", protocol::ToJson(detail.messages));
  return data;
}

}  // namespace report
