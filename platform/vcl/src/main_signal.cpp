// The main thread's wake-up: an eventfd watched by a socket notifier of the main thread's loop.
#include "vcl/main_signal.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "vcl/vcl.h"

namespace vcl {

struct TMainThreadSignal::Impl {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void()> handler;
};

TMainThreadSignal::TMainThreadSignal(std::function<void()> handler) : impl_(new Impl) {
    EnsureApplication();
    impl_->handler = std::move(handler);
    impl_->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->fd < 0) return;
    impl_->notifier = std::make_unique<QSocketNotifier>(impl_->fd, QSocketNotifier::Read);
    Impl* impl = impl_.get();
    QObject::connect(impl->notifier.get(), &QSocketNotifier::activated, impl->notifier.get(), [impl] {
        std::uint64_t count = 0;
        // One read takes every signal so far and resets the counter.
        if (::read(impl->fd, &count, sizeof count) == ssize_t(sizeof count) && count && impl->handler)
            impl->handler();
    });
}

TMainThreadSignal::~TMainThreadSignal() {
    impl_->notifier.reset();
    if (impl_->fd >= 0) ::close(impl_->fd);
}

void TMainThreadSignal::Signal() {
    if (impl_->fd < 0) return;
    const std::uint64_t one = 1;
    // Fails only when the counter would pass its maximum, i.e. a wake-up is pending anyway.
    [[maybe_unused]] const ssize_t n = ::write(impl_->fd, &one, sizeof one);
}

}  // namespace vcl
