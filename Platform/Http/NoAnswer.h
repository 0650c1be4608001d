// Who is told when a request of this process gets no answer from its store.
#pragma once

#include <functional>
#include <string>

#include "Http/Http.h"

namespace http {
// Told of every attempt of a request in this process that got no answer at all (a connection
// refused or reset, a time-out), as it ends and before any retry: a program that shows a person
// its progress can say at once that its store stopped answering, where the request itself fails
// only once its retries are spent, which may be a minute later. A request its caller gave up
// (a bound's stop) or refused is not told. `host` is the request's, `reason` why no answer came
// ("connection refused at host:port", "timed out"). The listener runs on the request's thread and
// must not block; an empty one tells nobody.
using NoAnswerListener = std::function<void(const std::string& host, const std::string& reason)>;
KVHTTP_API void SetNoAnswerListener(NoAnswerListener listener);

}  // namespace http
