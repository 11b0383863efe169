#include "output_folder.h"

#include "funciones/imagen_utils.h"
#include "options.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

// The claims of all runs on a folder are byte locks in this one file, so that no
// claim ever needs a file of its own to be made and removed again.
constexpr char claims_file[] = ".lumora-claims";

QString system_reason(int error)
{
    funciones::WriteFailure why;
    why.system_error = error != 0 ? error : EIO;
    return funciones::write_failure_reason(why);
}

// The byte that stands for an output: a hash of its path below the folder (FNV-1a,
// the same in every process), within what a lock's offset can hold.
off_t claim_offset(const QString &relative)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : relative.toUtf8()) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return static_cast<off_t>(hash >> 2);
}

} // namespace

OutputFolder::OutputFolder(const QString &path)
    : _path(path)
{
    _fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_fd < 0)
        throw Failure { QStringLiteral("cannot open the output folder '%1': %2").arg(path, system_reason(errno)) };
    const int fd = ::openat(_fd, claims_file, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    struct flock probe { };
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    if (fd < 0)
        _claims_problem = system_reason(errno);
    else if (::fcntl(fd, F_OFD_GETLK, &probe) != 0)
        _claims_problem = system_reason(errno);
    if (fd >= 0)
        ::close(fd);
}

OutputFolder::~OutputFolder()
{
    if (_fd >= 0)
        ::close(_fd);
}

void OutputFolder::check_in_place() const
{
    struct stat opened { };
    struct stat now { };
    if (::fstat(_fd, &opened) == 0 && opened.st_nlink > 0 && ::stat(QFile::encodeName(_path).constData(), &now) == 0
        && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino)
        return;
    throw Failure {
        QStringLiteral("the output folder '%1' was removed or replaced during the run; the run stops").arg(_path)
    };
}

void OutputFolder::make_sub_folder(const QString &relative) const
{
    int at = _fd;
    QString made = _path;
    for (const QString &part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QByteArray name = QFile::encodeName(part);
        made += QLatin1Char('/') + part;
        int error = 0;
        if (::mkdirat(at, name.constData(), 0777) != 0 && errno != EEXIST)
            error = errno;
        const int next = error ? -1 : ::openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && !error)
            error = errno;
        if (at != _fd)
            ::close(at);
        if (error)
            throw Failure { QStringLiteral("cannot create the folder '%1': %2").arg(made, system_reason(error)) };
        at = next;
    }
    if (at != _fd)
        ::close(at);
}

OutputFolder::Claim &OutputFolder::Claim::operator=(Claim &&other) noexcept
{
    if (this != &other) {
        if (_fd >= 0)
            ::close(_fd);
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

OutputFolder::Claim::~Claim()
{
    // Closing the claim's own open file lets its lock go.
    if (_fd >= 0)
        ::close(_fd);
}

OutputFolder::Claim OutputFolder::claim(const QString &relative, bool wait, bool *got) const
{
    *got = true;
    if (!_claims_problem.isEmpty())
        return {};
    // Each claim opens the file anew: locks of one open file belong to it, so claims
    // of one process's workers exclude each other like those of other processes.
    const int fd = ::openat(_fd, claims_file, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return {};
    struct flock lock { };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = claim_offset(relative);
    lock.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0)
            return Claim(fd);
        if (errno == EINTR)
            continue;
        const bool busy = errno == EAGAIN || errno == EACCES;
        ::close(fd);
        *got = !busy;
        return {};
    }
}

OutputFolder::Claim OutputFolder::try_claim(const QString &relative, bool *got) const
{
    return claim(relative, false, got);
}

OutputFolder::Claim OutputFolder::wait_claim(const QString &relative) const
{
    bool got = false;
    return claim(relative, true, &got);
}

} // namespace cli
