// Answers for the question in tests: questionInput replaced for one scope,
// handing out the given text a few bytes at a time (as a terminal or a
// pipe may), and put back afterwards. A hook can run when the question is
// answered.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "saves/account/question.h"

namespace kiv::testing {

class fakeAnswer {
 public:
  explicit fakeAnswer(std::string text, std::function<void()> onRead = {}) : text_(std::move(text)) {
    saved_ = questionInput;
    questionInput = [this, onRead](std::span<char> buf) -> Result<size_t> {
      if (onRead && !called_) onRead();
      called_ = true;
      // Like a terminal: never past the end of a line.
      size_t n = std::min({buf.size(), text_.size() - at_, size_t(3)});
      if (size_t nl = text_.find('\n', at_); nl != std::string::npos) n = std::min(n, nl + 1 - at_);
      std::memcpy(buf.data(), text_.data() + at_, n);
      at_ += n;
      return n;
    };
  }
  ~fakeAnswer() { questionInput = saved_; }
  fakeAnswer(const fakeAnswer&) = delete;
  fakeAnswer& operator=(const fakeAnswer&) = delete;
  // Whether anything asked.
  bool asked() const { return called_; }
  // What is left unread.
  std::string rest() const { return text_.substr(at_); }

 private:
  std::string text_;
  size_t at_ = 0;
  bool called_ = false;
  localfs::Reader saved_;
};

}  // namespace kiv::testing
