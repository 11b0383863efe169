#pragma once

// A batch's output folder, held open for the whole run: whether it is still the
// folder the run started with, its sub-folders made below it (never the folder
// itself made again), and the claims through which runs sharing the folder at once
// split the work, each output made by one of them.

#include <QString>

namespace cli {

class OutputFolder {
public:
    // Opens the folder `path`, which exists. Throws Failure.
    explicit OutputFolder(const QString &path);
    ~OutputFolder();
    OutputFolder(const OutputFolder &) = delete;
    OutputFolder &operator=(const OutputFolder &) = delete;

    // Throws Failure when `path` no longer leads to the folder opened: removed,
    // moved away or replaced.
    void check_in_place() const;

    // Makes the folders of `relative` ("a/b") below the output folder, through the
    // folder opened: a removed output folder is not made again. Throws Failure.
    void make_sub_folder(const QString &relative) const;

    // A claim on one output (its path below the folder): while a process holds it,
    // no other process gets it. The system drops a claim when its holder ends, however
    // it ends, so a killed run never keeps a later one waiting.
    class Claim {
    public:
        Claim() = default;
        explicit Claim(int fd)
            : _fd(fd)
        {
        }
        Claim(Claim &&other) noexcept
            : _fd(other._fd)
        {
            other._fd = -1;
        }
        Claim &operator=(Claim &&other) noexcept;
        Claim(const Claim &) = delete;
        Claim &operator=(const Claim &) = delete;
        ~Claim();

    private:
        int _fd = -1;
    };

    // The claim, or false in `*got` when another process holds it.
    [[nodiscard]] Claim try_claim(const QString &relative, bool *got) const;
    // The claim, once the process holding it lets it go.
    [[nodiscard]] Claim wait_claim(const QString &relative) const;

    // Empty when claims work here; otherwise why not (a file system without locks),
    // and every claim is granted at once.
    [[nodiscard]] QString claims_problem() const { return _claims_problem; }

private:
    Claim claim(const QString &relative, bool wait, bool *got) const;

    QString _path;
    int _fd = -1;
    QString _claims_problem;
};

} // namespace cli
