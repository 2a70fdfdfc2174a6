// The oscilloscope. Feed (play thread) copies a buffer into a free node of a ring of four and
// posts a wake-up; the GUI thread draws the nodes in feeding order at the speed of the clock,
// one polyline per 20 ms step, into off-screen bitmaps copied to the screen once per step.
#include "sound_viewer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "program_hooks.h"
#include "sound_viewer_texts.h"
#include "vcl/main_signal.h"
#include "win/clock.h"

SoundViewer* Viewer = nullptr;

namespace {

constexpr TColor kPanelColour = RGB(212, 208, 200);
constexpr int kStripHeight = 20;
// Elapsed time is taken as at most this much: more than four full nodes hold at any rate, and
// ms × sample count stays far inside 64 bits.
constexpr std::int64_t kMaxElapsedMs = 1'000'000'000;

std::int64_t nowNs() { return qel::clock().monotonicNs(); }

TImage* makeImage(TWinControl* parent, int left, int top, int width, int height) {
    TImage* im = nullptr;
    try {
        im = new TImage(nullptr);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    im->SetParent(parent);
    im->SetBounds(left, top, width, height);
    im->Transparent = false;
    im->SetStretch(true);
    im->Show();
    return im;
}

void fillBlack(TCanvas* c, int left, int right, int height) {
    c->Brush()->Color = clBlack;
    c->FillRect({left, 0, right, height});
}

}  // namespace

// ---- construction ----

SoundViewer::SoundViewer(TWinControl* parent, int panelWidth, int panelHeight, int imageWidth, int imageHeight)
    : areas_(new std::uint8_t[3 * kAreaBytes]()), points_(kMaxPoints + 1) {
    for (int i = 0; i < kNodes; ++i) {
        nodes_[i].data.reset(new std::uint8_t[kAreaBytes]);
        nodes_[i].next = &nodes_[(i + 1) % kNodes];
    }
    lastNs_ = nowNs();
    timer = new TTimer(nullptr);
    timer->SetEnabled(false);
    timer->SetInterval(kTimerMs);
    timer->OnTimer = [this](TObject*) { OnTimer(); };
    wake_ = std::make_unique<TMainThreadSignal>([this] { wake(); });
    shown_ = false;

    width_ = std::max(0, imageWidth);
    height_ = std::max(0, imageHeight);
    half_ = height_ / 2;
    scale8_ = half_ / 127.0;
    scale16_ = half_ / 32767.0;
    offscreen = new TBitmap(width_, height_);
    stripBitmap = new TBitmap(width_, kStripHeight);

    if (!CreatePanel(parent, panel, 0, 0, panelWidth, panelHeight)) return;
    panel->Hide();
    panel->SetColor(kPanelColour);

    image = makeImage(panel, 8, 0, width_, height_);
    if (!image) return;
    shown_ = true;

    int e = 8;
    if (CreateLabel(panel, channelLabel, "", 8, 0)) {
        channelLabel->Hide();
        e = channelLabel->Height() + 8;
    }
    image->SetBounds(8, e, width_, height_);

    const int right = 8 + width_;
    if (CreateLabel(panel, fullLabel, ab::text::kViewerFull, right, 0))
        fullLabel->SetTop(e - fullLabel->Height() / 2);
    if (CreateLabel(panel, zeroLabel, ab::text::kViewerZero, right, 0))
        zeroLabel->SetTop(e + height_ / 2 - zeroLabel->Height() / 2);
    for (int i = 0; i < 6; ++i)
        if (CreateLabel(panel, tickLabels[i], ab::text::kViewerTick, right, 0))
            tickLabels[i]->SetTop(i * height_ / 10 + e - tickLabels[i]->Height() / 2);

    CreateLabel(panel, alarmLabel, ab::text::kViewerAlarm, 8, e + height_);
    strip = makeImage(panel, 8, e + height_ + 16, width_, kStripHeight);

    Clear();
    offscreen->Canvas()->Pen()->Color = clAqua;
    seconds_ = 10.0;
    channel_ = -1;
    current_ = nullptr;
}

SoundViewer::~SoundViewer() {
    wake_.reset();  // a wake-up still on its way goes with it
    delete timer;
    delete offscreen;
    delete stripBitmap;
    // A panel nobody took is ours; one on a sheet goes with the sheet.
    if (panel && !panel->Parent()) delete panel;
    if (Viewer == this) Viewer = nullptr;
}

std::uint8_t* SoundViewer::SampleAreas() { return areas_.get(); }

bool SoundViewer::Shown() const { return shown_.load(std::memory_order_acquire); }

void SoundViewer::SetShown(bool v) { shown_.store(v, std::memory_order_release); }

int SoundViewer::PendingNodes() const {
    int n = 0;
    for (const Node& node : nodes_) n += node.busy.load(std::memory_order_acquire) == 1;
    return n;
}

// ---- feeding (play thread) ----

void SoundViewer::Feed(int tag, int rate, int bits, const std::uint8_t* samples, std::uint32_t length,
                       int markCount, const PlayMark* marks) {
    if (!Shown()) return;
    if (!samples || rate < 1 || (bits != 8 && bits != 16)) return;
    const int bytes = bits / 8;
    const int taken = int(std::min<std::uint32_t>(length, kAreaBytes));
    const int count = taken / bytes;
    if (count == 0) return;

    // Another feeder: the pictures are cleared before its first buffer is drawn.
    if (tag != channel_.load(std::memory_order_acquire)) {
        channel_.store(tag, std::memory_order_release);
        epoch_.fetch_add(1, std::memory_order_acq_rel);
    }
    const std::uint32_t epoch = epoch_.load(std::memory_order_acquire);

    Node* node = nullptr;
    Node* n = lastFed_ ? lastFed_->next : &nodes_[0];
    for (int step = 0; step < kNodes; ++step, n = n->next) {
        if (n->busy.load(std::memory_order_acquire) == 0) {
            node = n;
            break;
        }
    }
    if (!node) return;  // every node waits to be drawn: this buffer is not shown

    node->rate = rate;
    node->bits = bits;
    node->count = count;
    node->duration = int(std::max<std::int64_t>(1, std::int64_t(count) * 1000 / rate));
    node->left = count;
    node->read = 0;
    std::memcpy(node->data.get(), samples, std::size_t(count) * std::size_t(bytes));
    node->markCount = marks ? std::clamp(markCount, 0, kMaxMarks) : 0;
    for (int i = 0; i < node->markCount; ++i) node->marks[i] = marks[i];
    node->epoch = epoch;
    node->seq = ++seq_;
    node->busy.store(1, std::memory_order_release);
    lastFed_ = node;

    if (IsMainThread()) wake();
    else wake_->Signal();
}

// ---- the GUI thread's side of the ring ----

// Drops busy nodes: all of them, or those fed before the last clear.
void SoundViewer::dropNodes(bool all) {
    for (Node& n : nodes_) {
        if (n.busy.load(std::memory_order_acquire) != 1) continue;
        if (all || std::int32_t(n.epoch - drawnEpoch_) < 0) {
            // Forgotten before it is handed back: once free, the feeder may fill it at once.
            if (&n == current_) current_ = nullptr;
            n.busy.store(0, std::memory_order_release);
        }
    }
}

// The busy node fed first, dropping those fed before the last clear.
SoundViewer::Node* SoundViewer::nextBusy() {
    dropNodes(false);
    Node* best = nullptr;
    for (Node& n : nodes_)
        if (n.busy.load(std::memory_order_acquire) == 1 && (!best || n.seq < best->seq)) best = &n;
    return best;
}

// The feeder saw another tag: clear the pictures and what was fed before.
void SoundViewer::takeFeederClear() {
    const std::uint32_t e = epoch_.load(std::memory_order_acquire);
    if (e == drawnEpoch_) return;
    drawnEpoch_ = e;
    clearPictures();
    dropNodes(false);
    if (!current_ && timer) timer->SetEnabled(false);
}

// Posted by Feed: start drawing when idle.
void SoundViewer::wake() {
    takeFeederClear();
    if (current_) return;
    current_ = nextBusy();
    if (!current_) return;
    lastNs_ = nowNs();
    if (timer) timer->SetEnabled(true);
}

void SoundViewer::clearPictures() {
    if (offscreen) fillBlack(offscreen->Canvas(), 0, offscreen->Width(), offscreen->Height());
    originX_ = 0;
    samples_ = 0;
    joined_ = false;
    if (image && offscreen) {
        TCanvas* pic = image->Canvas();
        fillBlack(pic, 0, width_, height_);
        pic->Draw(0, 0, *offscreen);
    }
    if (stripBitmap) fillBlack(stripBitmap->Canvas(), 0, stripBitmap->Width(), stripBitmap->Height());
    if (strip && stripBitmap) {
        TCanvas* sc = strip->Canvas();
        fillBlack(sc, 0, width_, kStripHeight);
        sc->Draw(0, 0, *stripBitmap);
    }
}

void SoundViewer::Clear() {
    if (!Shown()) return;
    if (timer) timer->SetEnabled(false);
    clearPictures();
    // Nodes being filled now carry the old count and are dropped when met.
    drawnEpoch_ = epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
    dropNodes(true);
    current_ = nullptr;
    channel_.store(-1, std::memory_order_release);
}

void SoundViewer::Pause() {
    drawnEpoch_ = epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
    dropNodes(true);
    current_ = nullptr;
    channel_.store(-1, std::memory_order_release);
    if (timer) timer->SetEnabled(false);
}

void SoundViewer::Continue() {
    if (timer) timer->SetEnabled(true);
}

void SoundViewer::OnReadingState(int reading) {
    CallHook(ResetPlaybackHook);
    Clear();
    if (!channelLabel) return;
    const std::int32_t channel = MonitoredChannel.load();
    if (channel != 0 && reading == 1) {
        channelLabel->SetCaption(std::string(ab::text::kViewerChannel) + std::to_string(channel));
        channelLabel->Show();
    } else {
        channelLabel->Hide();
    }
}

// ---- drawing (GUI thread) ----

void SoundViewer::OnTimer() {
    takeFeederClear();
    if (!current_) current_ = nextBusy();  // handed over while the wake-up is still on its way
    const std::int64_t now = nowNs();
    const std::int64_t elapsedNs = now > lastNs_ ? now - lastNs_ : 0;
    std::int64_t ms = std::min(kMaxElapsedMs, (elapsedNs + 500'000) / 1'000'000);
    while (ms != 0 && current_) {
        Node& c = *current_;
        const std::int64_t n = ms * c.count / c.duration;
        if (c.left >= n) {
            drawRun(int(n));
            ms = 0;
        } else {
            ms -= std::int64_t(c.left) * c.duration / c.count;
            drawRun(c.left);
            current_ = nullptr;
            c.busy.store(0, std::memory_order_release);
            current_ = nextBusy();
            if (!current_ && timer) timer->SetEnabled(false);
        }
    }
    lastNs_ = now;
}

// A run longer than one step's points is drawn in several steps.
void SoundViewer::drawRun(int n) {
    do {
        const int step = std::min(n, kMaxPoints);
        DrawSamples(step);
        n -= step;
    } while (n > 0);
}

int SoundViewer::penX() const {
    return span_ ? int(originX_ + samples_ * width_ / span_) : int(originX_);
}

// Moves the columns s .. x (the pen's column with what it holds so far) to 0 .. x - s and
// blackens the rest up to the right edge.
void SoundViewer::shiftLeft(TCanvas* c, int height, int s, int x) {
    if (x - s >= 0) c->CopyRect({0, 0, x - s + 1, height}, *c, {s, 0, x + 1, height});
    fillBlack(c, std::max(0, x - s + 1), width_, height);
}

void SoundViewer::DrawSamples(int n) {
    Node& c = *current_;
    if (!offscreen || !stripBitmap || width_ <= 0) {
        c.left -= n;
        return;
    }
    TCanvas* off = offscreen->Canvas();
    TCanvas* st = stripBitmap->Canvas();

    // Samples across the width at this node's rate; a new rate goes on from where the pen is.
    const std::int64_t span = std::max<std::int64_t>(1, std::int64_t(c.rate * seconds_));
    if (span != span_) {
        originX_ = penX();
        samples_ = 0;
        span_ = span;
    }
    int x = penX();
    int xEnd = int(originX_ + (samples_ + n) * width_ / span_);
    int segLeft = x - 2, segRight = xEnd + 1;
    if (xEnd > width_) {
        const int s = xEnd - width_;
        shiftLeft(off, height_, s, x);
        shiftLeft(st, kStripHeight, s, x);
        originX_ -= s;
        x -= s;
        lastPoint_.x -= s;
        segLeft = x - 2;
        segRight = width_ + 2;
    }

    // The mark whose stretch holds the read position, both ends included.
    const PlayMark* mark = nullptr;
    for (int i = 0; i < c.markCount && !mark; ++i) {
        const PlayMark& m = c.marks[i];
        if (std::int64_t(m.offset) <= c.read && c.read <= std::int64_t(m.offset) + m.length) mark = &m;
    }
    if (mark && (mark->flags & kAlarmOn) && (mark->flags & kAlarmReached)) {
        st->Brush()->Color = clRed;
        st->FillRect({segLeft, 0, segRight, kStripHeight});
    }

    int m = 0;
    if (joined_) points_[m++] = lastPoint_;
    const std::uint8_t* p = c.data.get() + c.read;
    for (int j = 0; j < n; ++j) {
        TPoint& pt = points_[m++];
        pt.x = int(originX_ + (samples_ + j) * width_ / span_);
        if (c.bits == 8) {
            pt.y = 2 * half_ - int(p[j] * scale8_);
        } else {
            std::int16_t v;
            std::memcpy(&v, p + 2 * j, 2);
            pt.y = half_ - int(v * scale16_);
        }
    }
    c.read += n * (c.bits / 8);
    pointCount_ = m;

    if (n > 0) {
        samples_ += n;
        lastPoint_ = points_[m - 1];
        joined_ = true;
        off->Pen()->Color = clAqua;
        off->Polyline(points_.data(), m);
        if (strip) strip->Canvas()->Draw(0, 0, *stripBitmap);
    }
    // A full width of samples moves into the origin, so the sample count stays small.
    if (samples_ >= span_) {
        originX_ += (samples_ / span_) * width_;
        samples_ %= span_;
    }

    if (mark) {
        if (mark->flags & kAlarmOn) {
            const int y = half_ - int((mark->flags & 0xFF) * half_ * 0.01);
            off->Pen()->Color = clRed;
            off->MoveTo(segLeft, y);
            off->LineTo(segRight, y);
        }
        const int y = half_ - (mark->level & 0xFF) * half_ / 255;
        off->Pen()->Color = clBlue;
        off->MoveTo(segLeft, y);
        off->LineTo(segRight, y);
        off->Pen()->Color = clAqua;
    }

    if (image) image->Canvas()->Draw(0, 0, *offscreen);
    c.left -= n;
}
