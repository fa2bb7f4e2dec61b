// The controller against a surface that only records: the rules it keeps for
// every dialog, and its end while the worker waits on the user-interface
// thread that will never serve it.
#include "dialogmodel/DialogController.h"

#include "tests/support/LoopbackServer.h"

#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace trelvo {
namespace {

using test::LoopbackServer;
using test::TempDir;

// A user-interface thread that is busy elsewhere: calls from the worker wait
// until they are released, and none ever runs.
class StuckSurface final : public DialogSurface {
public:
    DialogFields readFields() override { return fields; }
    void writeFields(const DialogFields& written) override { fields = written; }
    void showStatus(const StatusText& shown) override { status = shown; }
    void editFileList(const FileListEdit& edit, const std::function<void()>& apply) override {
        edits.push_back(edit);
        apply();
    }
    void applyControls(const ControlStates& controls) override { applied = controls; }
    void focusUpload() override {}
    void focusUserName() override { ++userNameFocused; }
    void setSaveLoginNote(std::string_view text) override { note = text; }
    void setProgressRange(int, int) override {}
    void setProgressPosition(int) override {}
    void showMessage(std::string_view, std::string_view) override {}
    bool askYesNo(std::string_view, std::string_view) override { return false; }
    std::vector<std::filesystem::path> askForFiles() override {
        ++asked;
        return chosen;
    }
    void openUrl(std::string_view url) override { opened = url; }
    void endDialog(DialogResult result) override { ended = result; }

    bool runOnUiThread(const std::function<void()>&) override {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
        return false;
    }
    void releasePendingCalls() override {
        const std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    void waitForCall() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_waiting > 0; });
    }

    DialogFields fields;
    StatusText status;
    std::vector<FileListEdit> edits;
    ControlStates applied{};
    int asked = 0;
    int userNameFocused = 0;
    std::string note;
    std::vector<std::filesystem::path> chosen;
    std::string opened;
    std::optional<DialogResult> ended;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_released = false;
};

class DialogControllerTest : public testing::Test {
protected:
    LoginStore store() const {
        return LoginStore(m_dir.path() + "/settings",
                          m_dir.write("machine-id", "0123456789abcdef0123456789abcdef\n"));
    }

    TempDir m_dir;
    LoopbackServer m_server;
    StuckSurface m_surface;
};

TEST_F(DialogControllerTest, TheEndReleasesAWorkerWaitingOnTheDialogAndWaitsForIt) {
    DialogController controller(m_surface, {m_dir.write("a.jpg", "picture")}, store(),
                                m_server.uploadEndpoint());
    controller.OnInitDialog();
    m_surface.fields.userName = u"ann";
    m_surface.fields.saveLogin = false;
    controller.OnUploadClicked();
    EXPECT_TRUE(controller.isUploadRunning());
    EXPECT_FALSE(m_surface.applied.uploadEnabled);
    m_surface.waitForCall(); // the worker's first call waits for the dialog
    controller.shutdown();   // a plain join would wait for ever here
    EXPECT_FALSE(m_surface.ended.has_value());
}

TEST_F(DialogControllerTest, AnEmptyListAsksForFilesOnlyWhileIdleAndAddsThemOnlyThen) {
    DialogController controller(m_surface, {}, store(), m_server.uploadEndpoint());
    controller.OnInitDialog();
    m_surface.fields.userName = u"carol";
    controller.OnUploadClicked(); // cancelled: nothing chosen
    EXPECT_EQ(m_surface.asked, 1);
    EXPECT_EQ(controller.state(), RunState::Idle);
    EXPECT_EQ(store().load(), SavedLogin{});

    const std::filesystem::path file = m_dir.write("b.png", "picture");
    EXPECT_TRUE(controller.addFiles(std::span(&file, 1)));
    EXPECT_EQ(FileListText(controller.entries()), "Files to be uploaded:\nb.png\n");
    EXPECT_EQ(m_surface.fields.userName, u"carol"); // what was typed stays
    controller.OnUploadClicked();
    EXPECT_EQ(m_surface.asked, 1); // the list holds a file now
    EXPECT_TRUE(controller.isUploadRunning());
    EXPECT_FALSE(controller.addFiles(std::span(&file, 1)));
    EXPECT_EQ(controller.files().size(), 1U);
    m_surface.waitForCall();
    controller.shutdown();
}

// Every kind of file that cannot be sent, each beside a good one: Upload
// sends nothing, marks it with its reason and says so on the status line.
TEST_F(DialogControllerTest, UploadChecksEveryFileFirstAndSendsNothingWhileOneCannotGo) {
    namespace fs = std::filesystem;
    const fs::path dir = m_dir.path();
    fs::create_directory(dir / "folder.jpg");
    ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
    fs::create_symlink(dir / "loop.jpg", dir / "loop.jpg");
    fs::create_symlink(dir / "nowhere", dir / "dangling.jpg");
    const std::string tooLong = std::string(300, 'n') + ".jpg";
    const struct {
        std::string name;
        const char* reason;
    } bad[] = {
        {"gone.jpg", "the file was not found"},
        {"folder.jpg", "it is a folder, not a file"},
        {"pipe.jpg", "it is not a regular file"},
        {"loop.jpg", "its symbolic links form a loop"},
        {"dangling.jpg", "the file was not found"},
        {tooLong, "the path is too long for this system"},
    };
    for (const auto& file : bad) {
        SCOPED_TRACE(file.name);
        const std::filesystem::path good = m_dir.write("good.jpg", "picture");
        DialogController controller(m_surface, {good, dir / file.name, good}, store(),
                                    m_server.uploadEndpoint());
        controller.OnInitDialog();
        m_surface.fields.userName = u"ann";
        controller.OnUploadClicked();
        EXPECT_EQ(controller.state(), RunState::Idle);
        EXPECT_EQ(m_server.connections(), 0U);
        EXPECT_EQ(EntryWords(controller.entries()[1]),
                  std::string(file.name) + ": cannot be sent: " + file.reason);
        EXPECT_EQ(controller.entries()[0].mark, FileMark::Pending);
        EXPECT_EQ(m_surface.status.whole,
                  std::string(file.name) + ": " + file.reason + " (1 of 3 files cannot be sent)");
    }
}

TEST_F(DialogControllerTest, TheStatusNamesTheFirstOfSeveralAndAMendedFileIsPendingAgain) {
    const std::filesystem::path good = m_dir.write("good.jpg", "picture");
    const std::filesystem::path later = m_dir.path() + "/later.jpg";
    DialogController controller(m_surface, {good, later, m_dir.path() + "/gone.png"}, store(),
                                m_server.uploadEndpoint());
    controller.OnInitDialog();
    m_surface.fields.userName = u"ann";
    controller.OnUploadClicked();
    EXPECT_EQ(m_surface.status.whole,
              "later.jpg: the file was not found (2 of 3 files cannot be sent)");
    EXPECT_EQ(m_surface.status.brief, "later.jpg: the file was not found");

    m_dir.write("later.jpg", "picture");
    controller.OnUploadClicked();
    EXPECT_EQ(m_surface.status.whole,
              "gone.png: the file was not found (1 of 3 files cannot be sent)");
    EXPECT_EQ(controller.entries()[1].mark, FileMark::Pending);
    EXPECT_EQ(m_server.connections(), 0U);

    // Taken out of the list, the bad file no longer holds the run back.
    const std::size_t last = 2;
    EXPECT_TRUE(controller.removeFiles(std::span(&last, 1)));
    EXPECT_EQ(m_surface.status, StatusText{}); // it spoke of a file no longer listed
    controller.OnUploadClicked();
    EXPECT_TRUE(controller.isUploadRunning());
    m_surface.waitForCall();
    controller.shutdown();
}

TEST_F(DialogControllerTest, RemovalTakesTheChosenEntriesOutANeighbourhoodAtATimeAndOnlyWhileIdle) {
    std::vector<std::filesystem::path> files;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}) {
        files.push_back(m_dir.write(name, "picture"));
    }
    DialogController controller(m_surface, files, store(), m_server.uploadEndpoint());
    controller.OnInitDialog();
    m_surface.edits.clear();
    // Unsorted, twice over and past the end: what a careless caller may pass.
    const std::vector<std::size_t> chosen = {3, 0, 2, 3, 9};
    EXPECT_TRUE(controller.removeFiles(chosen));
    using Kind = FileListEdit::Kind;
    EXPECT_EQ(m_surface.edits,
              (std::vector<FileListEdit>{{Kind::Remove, 2, 2}, {Kind::Remove, 0, 1}}));
    EXPECT_EQ(FileListText(controller.entries()), "Files to be uploaded:\nb.jpg\ne.jpg\n");

    m_surface.fields.userName = u"ann";
    controller.OnUploadClicked();
    ASSERT_TRUE(controller.isUploadRunning());
    const std::size_t first = 0;
    EXPECT_FALSE(controller.removeFiles(std::span(&first, 1)));
    EXPECT_EQ(controller.entries().size(), 2U);
    m_surface.waitForCall();
    controller.shutdown();
}

} // namespace
} // namespace trelvo
