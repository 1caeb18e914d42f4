/*
 * Decides before any signing where each signed copy goes, and later turns the outcomes into text.
 * `plan_batch` creates the items, in input order, as either pending or failed; the caller records
 * the other outcomes. The question about replacing files looks at pending items, so it belongs
 * between planning and signing, while the summary, result lines and output folder read the items
 * afterwards. Apart from `plan_batch`, the functions take the items as const and change nothing.
 */
#include "batch_plan.h"

#include "controller_text.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <algorithm>

namespace dsc::app {

namespace {

// Beyond this many paths the question gives just the number of the rest, so a large batch does not
// produce an endless text.
constexpr int kListedInQuestion = 10;

QString file_name(const QString& path) {
    return QFileInfo(path).fileName();
}

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

} // namespace

std::vector<BatchItem> plan_batch(const QStringList& inputs, const QString& folder,
                                  const NameTaken& taken, bool case_blind) {
    // Two spellings of one file must meet: absolute, cleaned, and folded where the file system
    // ignores case.
    auto key = [case_blind](const QString& path) {
        // Works on the text of the path and does not need the file to exist, which a planned
        // output often does not. Links are not resolved, so two links to one file have different
        // keys.
        const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        return case_blind ? clean.toCaseFolded() : clean;
    };
    // Filled completely before the first output is planned, because the invoice an output would
    // replace may come later in the list. For a repeated input the last spelling is kept.
    QHash<QString, QString> input_of; // key of each input -> the input as given
    for (const QString& in : inputs) {
        input_of.insert(key(in), in);
    }

    std::vector<BatchItem> items;
    items.reserve(static_cast<size_t>(inputs.size()));
    QHash<QString, QString> claimed; // key of a planned output -> the input that claims it
    for (const QString& in : inputs) {
        BatchItem item;
        item.in_path = in;
        const QString derived = derived_output_name(in);
        item.out_path = folder.isEmpty() ? derived : QDir(folder).filePath(file_name(derived));
        const QString out_key = key(item.out_path);
        // With a.pdf and a-signed.pdf in one folder and one batch, a.pdf would be written over the
        // second input and is failed. The second goes on, as a-signed-signed.pdf.
        if (const auto other = input_of.constFind(out_key); other != input_of.constEnd()) {
            item.outcome = BatchOutcome::failed;
            item.message = QStringLiteral("Its signed copy would replace %1, "
                                          "another invoice of this batch.")
                               .arg(native(*other));
        } else if (const auto first = claimed.constFind(out_key); first != claimed.constEnd()) {
            // Two invoices named a.pdf from different folders, sent to one output folder, both
            // give a-signed.pdf: the first keeps the name and the later one is failed. The same
            // input listed twice ends here too.
            item.outcome = BatchOutcome::failed;
            item.message = QStringLiteral("%1 gives the same signed name, %2.")
                               .arg(native(*first), file_name(item.out_path));
        } else {
            // Only an item that passed both tests claims its name and is looked up with `taken`. A
            // failed item blocks no other, and its `exists` stays false.
            claimed.insert(out_key, in);
            item.exists = taken(item.out_path);
        }
        items.push_back(std::move(item));
    }
    return items;
}

// An item that has since been skipped, failed or signed is no longer counted, even if its output
// exists.
int existing_outputs(const std::vector<BatchItem>& items) {
    return static_cast<int>(std::count_if(items.begin(), items.end(), [](const BatchItem& item) {
        return item.outcome == BatchOutcome::pending && item.exists;
    }));
}

QString replace_question_text(const std::vector<BatchItem>& items) {
    const int count = existing_outputs(items);
    QString text = count == 1 ? QStringLiteral("1 signed copy already exists:\n")
                              : QStringLiteral("%1 signed copies already exist:\n").arg(count);
    int listed = 0;
    for (const BatchItem& item : items) {
        // Must be the same test as in `existing_outputs`, since the number of unlisted files is
        // worked out from that count.
        if (item.outcome != BatchOutcome::pending || !item.exists) {
            continue;
        }
        // Reached only when another match follows the tenth. With 12 matches the eleventh gives
        // "... and 2 more"; with exactly 10 the loop ends without this line.
        if (listed == kListedInQuestion) {
            text += QStringLiteral("... and %1 more\n").arg(count - listed);
            break;
        }
        text += QStringLiteral("  %1\n").arg(native(item.out_path));
        ++listed;
    }
    text += QStringLiteral("\nReplace them with the new signed copies, or skip those invoices?");
    return text;
}

QString batch_progress_text(int step, int total, const QString& in_path) {
    // Each chained `arg` searches the text filled in so far, so the file name goes in last: a "%1"
    // in it would otherwise be taken as a place to fill.
    return QStringLiteral("Signing %1 of %2: %3").arg(step).arg(total).arg(file_name(in_path));
}

QString batch_summary(const std::vector<BatchItem>& items) {
    int signed_count = 0;
    int failed = 0;
    int skipped = 0;
    for (const BatchItem& item : items) {
        signed_count += item.outcome == BatchOutcome::signed_ok ? 1 : 0;
        failed += item.outcome == BatchOutcome::failed ? 1 : 0;
        skipped += item.outcome == BatchOutcome::skipped ? 1 : 0;
    }
    return QStringLiteral("%1 signed, %2 failed, %3 skipped")
        .arg(signed_count)
        .arg(failed)
        .arg(skipped);
}

QStringList batch_result_lines(const std::vector<BatchItem>& items) {
    QStringList lines;
    for (const BatchItem& item : items) {
        QString message = item.message;
        // `batch_report_text` separates invoices by line feeds, so one left in a message would
        // break an entry in two.
        message.replace(QLatin1Char('\n'), QLatin1Char(' '));
        const QString name = file_name(item.in_path);
        switch (item.outcome) {
        case BatchOutcome::signed_ok:
            // The texts go into one `arg` call, which does not search inserted text again, so
            // percent signs in file names and messages survive.
            lines << (message.isEmpty()
                          ? QStringLiteral("%1: signed -> %2").arg(name, native(item.out_path))
                          : QStringLiteral("%1: signed -> %2 - %3")
                                .arg(name, native(item.out_path), message));
            break;
        case BatchOutcome::failed:
            lines << QStringLiteral("%1: failed - %2").arg(name, message);
            break;
        case BatchOutcome::skipped:
            lines << QStringLiteral("%1: skipped - %2").arg(name, message);
            break;
        // An item still pending gets a line here although `batch_summary` leaves it out, so the
        // list can be longer than the three counts add up to.
        case BatchOutcome::pending:
            lines << QStringLiteral("%1: not signed").arg(name);
            break;
        }
    }
    return lines;
}

QString batch_report_text(const std::vector<BatchItem>& items) {
    return batch_summary(items) + QStringLiteral("\n\n") +
           batch_result_lines(items).join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString batch_output_folder(const std::vector<BatchItem>& items, const QString& chosen_folder) {
    if (!chosen_folder.isEmpty()) {
        return chosen_folder;
    }
    // Without a chosen folder the copies may lie in several folders; the first signed item in
    // batch order decides.
    const auto signed_item = std::find_if(items.begin(), items.end(), [](const BatchItem& item) {
        return item.outcome == BatchOutcome::signed_ok;
    });
    if (signed_item != items.end()) {
        return QFileInfo(signed_item->out_path).absolutePath();
    }
    // `front()` is undefined on an empty vector, so that case is answered first.
    return items.empty() ? QString() : QFileInfo(items.front().in_path).absolutePath();
}

} // namespace dsc::app
