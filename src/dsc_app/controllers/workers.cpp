#include "workers.h"

#include "controller_text.h"
#include "dsc_core/errors.h"

namespace dsc::app {

QString failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const dsc::DSCError& error) {
        return QString::fromUtf8(error.what());
    } catch (const std::exception& error) {
        return unknown_error(QString::fromUtf8(error.what()));
    } catch (...) {
        return unknown_error(QStringLiteral("unrecognised failure"));
    }
}

Workers::Workers(QObject* parent) : QObject(parent) {}

Workers::FinishNotice::~FinishNotice() {
    try {
        to_.post([workers = workers_] { workers->_finished(); });
    } catch (...) {
        // Out of memory while posting: nothing is left to tell, and a destructor must not
        // throw. The count then stays up, which only keeps a driver change waiting.
    }
}

QString Workers::no_thread_text(const std::system_error& error) {
    return unknown_error(QString::fromUtf8(error.what()));
}

void Workers::_finished() {
    if (in_flight_ > 0 && --in_flight_ == 0) {
        emit idle();
    }
}

} // namespace dsc::app
