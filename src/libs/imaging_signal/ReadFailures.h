#pragma once

// The loader's one-line failures, shared by its readers (and the writers'
// "Cannot save" line).

#include "ReaderGuards.h"
#include "common/QelException.h"

#include <QString>
#include <QtGlobal>

namespace Qel::Image::Variety {

// "Cannot VERB "path": reason", on one line whatever `reason` holds.
Qel::Common::QelException FileFailure(const char* verb, const QString& path, const QString& reason);

} // namespace Qel::Image::Variety

namespace Qel::Image::Variety::Reading {

// "Cannot read "name": reason", on one line.
Qel::Common::QelException Failure(const QString& name, const QString& reason);
Qel::Common::QelException MemoryFailure(const QString& name);
// The image data is damaged or incomplete, `detail` saying how.
Qel::Common::QelException DamageFailure(const QString& name, const QString& detail);
Qel::Common::QelException RefusalFailure(const QString& name, const Guards::Refusal& refusal);
// The image of w x h pixels is too large to be read.
Qel::Common::QelException TooLargeFailure(const QString& name, qint64 w, qint64 h);

// Refuses reading a w x h image before anything is allocated for it: when
// `limited` bytes (what Qt's readers allocate under their allocation limit)
// exceed the loader's limit, or `needed` bytes exceed the memory the
// process may still have.
void CheckMemory(const QString& name, qint64 w, qint64 h, double limited, double needed);

} // namespace Qel::Image::Variety::Reading
