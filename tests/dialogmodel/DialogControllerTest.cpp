// The controller against a surface that only records: the rules it keeps for
// every dialog, and its end while the worker waits on the user-interface
// thread that will never serve it.
#include "dialogmodel/DialogController.h"

#include "tests/support/LoopbackServer.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>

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
    EXPECT_EQ(m_surface.fields.fileList, "Files to be uploaded:\nb.png\n");
    EXPECT_EQ(m_surface.fields.userName, u"carol"); // what was typed stays
    controller.OnUploadClicked();
    EXPECT_EQ(m_surface.asked, 1); // the list holds a file now
    EXPECT_TRUE(controller.isUploadRunning());
    EXPECT_FALSE(controller.addFiles(std::span(&file, 1)));
    EXPECT_EQ(controller.files().size(), 1U);
    m_surface.waitForCall();
    controller.shutdown();
}

} // namespace
} // namespace trelvo
