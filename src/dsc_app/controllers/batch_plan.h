#pragma once

// Signing many invoices, the part without a token or a window: which signed copy each invoice
// gets, which of those already exist, which invoices cannot be signed because another one of
// the same batch claims their name, and the texts of the progress line and the results. None of
// these functions fails or touches a file except through `taken`.

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace dsc::app {

enum class BatchOutcome {
    pending, // not signed yet
    signed_ok,
    skipped, // by the user's answer, a cancel, or a batch that stopped before it
    failed,
};

struct BatchItem {
    QString in_path;
    QString out_path;
    bool exists = false; // something already has out_path's name (planned items only)
    BatchOutcome outcome = BatchOutcome::pending;
    // Skipped or failed: why, as the results list shows it; signed: what its long-term
    // validation data lacks, or empty.
    QString message;
};

// Whether anything, even a dangling link, has this name.
using NameTaken = std::function<bool(const QString& path)>;

// Whether the file system compares names without regard to case.
#ifdef Q_OS_WIN
inline constexpr bool kCaseBlindNames = true;
#else
inline constexpr bool kCaseBlindNames = false;
#endif

// The batch for `inputs` in their order. `folder`: where the signed copies go; empty for each
// invoice's own folder. The output name is derived_output_name's, moved into `folder`.
// An invoice whose output name an earlier one already claims, or whose output would replace
// another invoice of the batch, is failed with a message that says so; it is never merged.
// Names compare as the file system does: `case_blind` for Windows.
std::vector<BatchItem> plan_batch(const QStringList& inputs, const QString& folder,
                                  const NameTaken& taken, bool case_blind = kCaseBlindNames);

// The planned items that would replace an existing file.
[[nodiscard]] int existing_outputs(const std::vector<BatchItem>& items);

// The question asked before anything is signed when some outputs exist: lists up to ten.
QString replace_question_text(const std::vector<BatchItem>& items);

// "Signing 3 of 25: INV-003.pdf" (`step` counts from 1).
QString batch_progress_text(int step, int total, const QString& in_path);

// "24 signed, 1 failed, 0 skipped"; pending items are not counted.
QString batch_summary(const std::vector<BatchItem>& items);

// One line per invoice: "INV-001.pdf: signed -> <output path>" (followed by " - <what its
// long-term validation data lacks>" when it lacks some), "INV-002.pdf: failed - <why>",
// "INV-003.pdf: skipped - <why>" (file names only on the left, line feeds in a message
// flattened to spaces).
QStringList batch_result_lines(const std::vector<BatchItem>& items);

// What "Copy" puts on the clipboard: the summary line, a blank line, then the result lines.
QString batch_report_text(const std::vector<BatchItem>& items);

// The folder "Open folder" opens: the chosen folder, else the folder of the first signed copy,
// else of the first invoice; empty for no items.
QString batch_output_folder(const std::vector<BatchItem>& items, const QString& chosen_folder);

} // namespace dsc::app
