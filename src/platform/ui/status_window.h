// The status window that frmOnd shows while a connection is being made: a caption, one status line and a
// Cancel button. The engine sees only this interface, so a real window can take the headless one's place.
#pragma once

#include <functional>
#include <string>

namespace ondrel::platform {

class StatusWindow {
 public:
  virtual ~StatusWindow() = default;
  virtual void Show() = 0;  // modeless: returns at once
  virtual void Hide() = 0;
  virtual bool Visible() const = 0;
  virtual void SetCaption(const std::string& caption) = 0;
  virtual std::string Caption() const = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  virtual std::string StatusText() const = 0;
  // Called on the loop's thread when the user clicks Cancel.
  void SetOnCancel(std::function<void()> handler) { m_onCancel = std::move(handler); }

 protected:
  void ClickCancel() {
    if (m_onCancel) m_onCancel();
  }

 private:
  std::function<void()> m_onCancel;
};

// A window that keeps its state without drawing anything; tests (and a server without a display) use it. A
// test presses Cancel with PressCancel(); every status text shown is kept in order.
class HeadlessStatusWindow final : public StatusWindow {
 public:
  static constexpr const char* kDesignCaption = "Ondrel Protocol";
  void Show() override {
    m_visible = true;
    ++m_showCount;
  }
  void Hide() override { m_visible = false; }
  bool Visible() const override { return m_visible; }
  void SetCaption(const std::string& caption) override { m_caption = caption; }
  std::string Caption() const override { return m_caption; }
  void SetStatusText(const std::string& text) override {
    m_status = text;
    if (m_onStatus) m_onStatus(text);
  }
  std::string StatusText() const override { return m_status; }
  void PressCancel() { ClickCancel(); }
  int ShowCount() const { return m_showCount; }
  // Observer of every status text set (the demo prints them).
  void SetOnStatus(std::function<void(const std::string&)> f) { m_onStatus = std::move(f); }

 private:
  bool m_visible = false;
  int m_showCount = 0;
  std::string m_caption = kDesignCaption;
  std::string m_status;
  std::function<void(const std::string&)> m_onStatus;
};

}  // namespace ondrel::platform
