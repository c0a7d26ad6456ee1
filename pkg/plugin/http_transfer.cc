#include "pkg/plugin/http_transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace tarnvik::plugin::http_internal {
namespace {

// Longest wait between two looks at the cancellation flag.
constexpr int kPollMillis = 100;

// "HTTP/1.1 200 OK" -> 200; 0 when the line is not a status line.
int statusOf(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

}  // namespace

Transfer::Transfer(const Context& ctx)
    : ctx_(ctx), easy_(curl_easy_init()), multi_(curl_multi_init()) {
  if (!ok()) return;
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
}

Transfer::~Transfer() {
  // Removing an unfinished transfer closes its connection; a finished one has already gone
  // back to the shared pool.
  if (added_) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  curl_slist_free_all(headers_);
}

void Transfer::SetBody(std::string body) {
  requestBody_ = std::move(body);
  curl_easy_setopt(easy_, CURLOPT_POST, 1L);
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, requestBody_.data());
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(requestBody_.size()));
}

void Transfer::SetHeaders(curl_slist* headers) {
  curl_slist_free_all(headers_);
  headers_ = headers;
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::string_view line(data, size * count);
  if (const int status = statusOf(line); status != 0) {
    t->lastStatus_ = status;
  } else if (line == "\r\n" || line == "\n") {
    // Interim answers (100 Continue) end with a blank line too; only a final one counts.
    if (t->lastStatus_ >= 200) t->headersDone_ = true;
  }
  return size * count;
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->headersDone_ = true;
  if (t->buffer_.size() - t->readPos_ >= kPauseAt) {
    // curl keeps these bytes and offers them again once the reader unpauses it.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->readPos_ > 0) {
    t->buffer_.erase(0, t->readPos_);
    t->readPos_ = 0;
  }
  // curl hands over at most CURL_MAX_WRITE_SIZE bytes a call, so this is all the buffer
  // ever needs; reserving it once saves the doubling steps.
  if (t->buffer_.capacity() < kPauseAt + CURL_MAX_WRITE_SIZE) {
    t->buffer_.reserve(kPauseAt + CURL_MAX_WRITE_SIZE);
  }
  t->buffer_.append(data, size * count);
  t->peakBuffered_ = std::max(t->peakBuffered_, t->buffer_.capacity());
  return size * count;
}

void Transfer::step() {
  if (!added_) {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      done_ = true;
      result_ = CURLE_OUT_OF_MEMORY;
      return;
    }
    added_ = true;
  }
  int running = 0;
  if (const CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK) {
    done_ = true;
    result_ = CURLE_RECV_ERROR;
    std::snprintf(errorText_, sizeof errorText_, "%s", curl_multi_strerror(code));
    return;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
}

void Transfer::waitForActivity() { curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr); }

std::string Transfer::failureCause() const {
  if (errorText_[0] != '\0') return errorText_;
  return curl_easy_strerror(result_);
}

std::expected<int, std::string> Transfer::AwaitHeaders() {
  for (;;) {
    if (ctx_.Cancelled()) return std::unexpected(kCanceled);
    step();
    if (headersDone_ || (done_ && result_ == CURLE_OK)) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      return static_cast<int>(status);
    }
    if (done_) return std::unexpected(failureCause());
    waitForActivity();
  }
}

Result<std::size_t> Transfer::Read(char* dst, std::size_t max) {
  for (;;) {
    if (!readFailure_.empty()) return Fail(readFailure_);
    if (ctx_.Cancelled()) {
      readFailure_ = kCanceled;
      continue;
    }
    if (readPos_ < buffer_.size()) {
      const std::size_t n = std::min(max, buffer_.size() - readPos_);
      std::memcpy(dst, buffer_.data() + readPos_, n);
      readPos_ += n;
      if (readPos_ == buffer_.size()) {
        buffer_.clear();
        readPos_ = 0;
      }
      return n;
    }
    if (done_) {
      if (result_ == CURLE_OK) return 0;
      readFailure_ = failureCause();
      continue;
    }
    if (paused_) {
      // Unpausing may hand over the held-back bytes at once, from inside this call.
      paused_ = false;
      if (const CURLcode code = curl_easy_pause(easy_, CURLPAUSE_CONT); code != CURLE_OK) {
        done_ = true;
        result_ = code;
      }
      continue;
    }
    step();
    if (readPos_ < buffer_.size() || done_) continue;
    waitForActivity();
  }
}

}  // namespace tarnvik::plugin::http_internal
