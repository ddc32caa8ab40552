#pragma once

#include <atomic>
#include <functional>

namespace Qel::Common {

// Cores this process may run on (its affinity mask), at least 1.
int UsableCores();

// Caps the threads of the process's parallel steps at `threads` (values below
// 1 count as 1, above UsableCores() as UsableCores()), so that several
// processes can share a machine. Takes effect only before the first parallel
// step, when the pool of threads is made: returns false, changing nothing,
// once it has been made. Without it the pool has UsableCores() threads.
bool LimitParallelThreads(int threads);

// The threads a parallel step may use: the cap, or UsableCores().
int ParallelThreads();

// Runs work(chunk, worker) for every chunk in 0..chunkCount-1 on up to
// ParallelThreads() threads; worker is the index (0..threads-1) of the thread
// running the chunk, for thread-local scratch. Chunks are taken in rising
// order. While the chunks run, the calling thread calls poll(done) every few
// milliseconds with the number of chunks finished so far, and once more at
// the end; poll returns false to stop: chunks not yet begun are skipped and
// ParallelChunks returns false. An exception thrown by a chunk stops the
// others and is rethrown here.
bool ParallelChunks(int chunkCount, const std::function<void(int chunk, int worker)>& work,
                    const std::function<bool(int done)>& poll = {});

// Runs rowWork(y) for every y in 0..rows-1, in blocks of rows spread over
// the pool's threads; for quick per-row work that needs no stop check.
void ParallelRows(int rows, const std::function<void(int y)>& rowWork);

// The number of threads ParallelChunks uses for chunkCount chunks.
int ParallelWorkers(int chunkCount);

} // namespace Qel::Common
