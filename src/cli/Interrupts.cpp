/*
 * Turns SIGINT and SIGTERM into a flag and a byte in a pipe, and settles under one mutex whether
 * the process may leave or a write must end first. The handler goes through Request; Serve answers
 * the pipe, while BeginWrite and EndWrite bracket an output. Once Serve has set leaving nothing
 * sets it back, so every later BeginWrite is refused.
 */
#include "Interrupts.h"

#include "common/QelException.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>

namespace SpectrelBand {

namespace {

Interrupts* caught = nullptr;

void OnSignal(int) { caught->Request(); }

void WriteToStandardError(const char* text) { [[maybe_unused]] auto n = write(STDERR_FILENO, text, std::strlen(text)); }

} // namespace

Interrupts::Interrupts()
{
    if (pipe(pipe_) != 0)
        throw Qel::Common::QelException("Cannot set up the interrupt handler.");
    // With the pipe full, Request loses its byte instead of hanging in the handler; the bytes
    // already there keep the read end readable.
    fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
}

Interrupts::~Interrupts()
{
    close(pipe_[0]);
    close(pipe_[1]);
}

Interrupts& Interrupts::CatchSignals()
{
    static Interrupts& interrupts = []() -> Interrupts& {
        std::signal(SIGPIPE, SIG_IGN);
        // Set before the handlers are installed, since OnSignal uses it without a check.
        caught = new Interrupts;
        for (int s : {SIGINT, SIGTERM}) {
            struct sigaction action = {};
            action.sa_handler = OnSignal;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            sigaction(s, &action, nullptr);
        }
        return *caught;
    }();
    return interrupts;
}

void Interrupts::Request()
{
    signalled_.store(true);
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto n = write(pipe_[1], &byte, 1);
    errno = saved;
}

bool Interrupts::Pending() const
{
    if (signalled_.load())
        return true;
    const bool waiting = InterruptSignalPending();
    // Read again because a signal may have reached its handler after the first load, and is then
    // no longer pending.
    return waiting || signalled_.load();
}

bool Interrupts::BeginWrite()
{
    std::lock_guard lock(diskMutex_);
    if (disk_ == Disk::leaving)
        return false;
    disk_ = Disk::writing;
    return true;
}

void Interrupts::EndWrite()
{
    {
        std::lock_guard lock(diskMutex_);
        if (disk_ == Disk::writing)
            disk_ = Disk::untouched;
    }
    writeEnded_.notify_all();
}

bool Interrupts::Serve(bool waitForWrite)
{
    char drained[64];
    // The read end blocks, so this waits if no byte has come.
    [[maybe_unused]] auto n = read(pipe_[0], drained, sizeof drained);
    std::unique_lock lock(diskMutex_);
    if (disk_ == Disk::writing && !waitForWrite)
        return false;
    writeEnded_.wait(lock, [this] { return disk_ != Disk::writing; });
    disk_ = Disk::leaving;
    return true;
}

void Interrupts::SayNothingWritten() const
{
    if (lineOpen_)
        WriteToStandardError("\n");
    WriteToStandardError("spectrel-band: interrupted; nothing was written\n");
}

void Interrupts::EndNothingWritten()
{
    lines_.lock();
    SayNothingWritten();
    EndProcessNow(kExitStatus);
}

} // namespace SpectrelBand
