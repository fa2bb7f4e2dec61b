#include "dialog/CTrelvoUIDlg.h"

#include "dialog/DesktopIdentity.h"
#include "dialog/DialogUploadView.h"
#include "dialog/DropTarget.h"
#include "dialog/FileListView.h"
#include "dialog/GuiCallQueue.h"
#include "ui_CTrelvoUIDlg.h"
#include "upload/UploadHost.h"
#include "upload/UploadRequest.h"
#include "upload/UploadWorker.h"

#include <QDesktopServices>
#include <QDropEvent>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QUrl>
#include <system_error>

// Q_INIT_RESOURCE must not stand inside a namespace. Without it the linker
// drops the compiled .qrc from the static resource library.
static void InitTrelvoResources() {
    Q_INIT_RESOURCE(TrelvoUI);
}

namespace trelvo {
namespace {

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const QColor AccountLinkColour{0x9c, 0xcc, 0xff};

// The icon file's own transparency mask: the image reader keeps only the
// colours of a 24-bit icon, so the masked pixels would show black. A 16 by 16
// icon's image is its header, its bottom-up colour rows, then its bottom-up
// mask rows of one bit a pixel, each row padded to four bytes.
QImage WithIconMask(QImage image, const QByteArray& file) {
    constexpr qsizetype DirectorySize = 6;
    constexpr qsizetype OffsetField = DirectorySize + 12;
    if (image.isNull() || file.size() < OffsetField + 4) {
        return image;
    }
    const auto byteAt = [&](qsizetype at) { return static_cast<std::uint8_t>(file[at]); };
    const auto u32At = [&](qsizetype at) {
        return static_cast<qsizetype>(byteAt(at) | byteAt(at + 1) << 8 | byteAt(at + 2) << 16 |
                                      static_cast<std::uint32_t>(byteAt(at + 3)) << 24);
    };
    const qsizetype bitmap = u32At(OffsetField);
    if (bitmap < 0 || file.size() < bitmap + 40) {
        return image;
    }
    const qsizetype headerSize = u32At(bitmap);
    const auto bitCount = static_cast<qsizetype>(byteAt(bitmap + 14) | byteAt(bitmap + 15) << 8);
    const qsizetype width = image.width();
    const qsizetype height = image.height();
    const qsizetype colourRow = (width * bitCount + 31) / 32 * 4;
    const qsizetype maskRow = (width + 31) / 32 * 4;
    const qsizetype mask = bitmap + headerSize + colourRow * height;
    if (bitCount < 24 || file.size() < mask + maskRow * height) {
        return image; // a palette image's transparency is already the reader's
    }
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (qsizetype y = 0; y < height; ++y) {
        const qsizetype row = mask + (height - 1 - y) * maskRow;
        for (qsizetype x = 0; x < width; ++x) {
            if ((byteAt(row + x / 8) & (0x80 >> (x % 8))) != 0) {
                image.setPixel(static_cast<int>(x), static_cast<int>(y), 0);
            }
        }
    }
    return image;
}

} // namespace

QIcon ProgramIcon() {
    InitTrelvoResources();
    QFile file(QStringLiteral(":/res/TrelvoUI.ico"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = file.readAll();
    QImage image;
    image.loadFromData(bytes, "ICO");
    return QIcon(QPixmap::fromImage(WithIconMask(image, bytes)));
}

QString DialogCaption() {
    return FromUtf8(DialogCaption(CurrentUploadEndpoint().authority));
}

QString AccountPageUrl() {
    return FromUtf8(AccountPageUrl(CurrentUploadEndpoint().authority));
}

CTrelvoUIDlg::CTrelvoUIDlg(std::vector<std::filesystem::path> filePaths, LoginStore loginStore,
                           QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::CTrelvoUIDlg>())
    , m_loginStore(std::move(loginStore))
    , m_filePaths(std::move(filePaths))
    , m_calls(std::make_unique<GuiCallQueue>()) {
    InitTrelvoResources();
    m_ui->setupUi(this);
    m_progress = m_ui->IDC_PROGRESS;
    m_hIcon = WindowIcon();
    m_bmpBackground.load(QStringLiteral(":/res/background.bmp"));
    m_background = BackgroundPicture();
    setAcceptDrops(true);

    setWindowTitle(DialogCaption());
    // A fixed frame with a close button and nothing to minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(size());
    // Opens centred on its screen, as the template asks.
    if (const QScreen* screen = this->screen(); screen != nullptr) {
        move(screen->availableGeometry().center() - rect().center());
    }

    // Upload is the dialog's one default button; Cancel takes Enter only
    // while idle (ApplyControls). A held key never reaches Cancel.
    m_ui->IDOK->setDefault(true);
    m_ui->IDCANCEL->setAutoDefault(true);
    m_ui->IDCANCEL->installEventFilter(this);

    // The anchor's target is only shown; a click opens the account page. The
    // standard link blue is lost on the dark film behind the link, and the
    // rich-text reader takes a link's colour from the markup, not the palette.
    m_ui->IDC_ACCOUNT_LINK->setText(
        QStringLiteral(
            "<a href=\"%1\"><span style=\"color: %2\">Create a trelvo account</span></a>")
            .arg(FromUtf8(AccountLinkTarget(CurrentUploadEndpoint().authority)).toHtmlEscaped(),
                 AccountLinkColour.name()));
    m_ui->IDC_ACCOUNT_LINK->setAccessibleDescription(AccountPageUrl());

    connect(m_ui->IDOK, &QPushButton::clicked, this, &CTrelvoUIDlg::OnUploadClicked);
    connect(m_ui->IDCANCEL, &QPushButton::clicked, this, &CTrelvoUIDlg::OnCancelClicked);
    connect(m_ui->IDC_ACCOUNT_LINK, &QLabel::linkActivated, this,
            &CTrelvoUIDlg::OnAccountLinkClicked);

    OnInitDialog();
}

CTrelvoUIDlg::~CTrelvoUIDlg() {
    // Only the worker's own end closes the dialog during a run, but whatever
    // tears it down must not leave a worker behind: ask it to stop, release it
    // from any call it waits in, and wait for it.
    m_bAbort = true;
    m_calls->close();
    if (m_hUploadThread.joinable()) {
        m_hUploadThread.join();
    }
    if (m_retiredThread.joinable()) {
        m_retiredThread.join();
    }
}

void CTrelvoUIDlg::OnInitDialog() {
    UpdateData(false);
    ApplyBoldFont();
    ApplyStaticColours();
    setWindowIcon(m_hIcon);

    m_strFileList = FromUtf8(FileListText(m_filePaths));
    LoadSavedLogin();
    m_bSaveLogin = true;
    UpdateData(false);
    ApplyControls();
    m_ui->IDOK->setFocus(Qt::OtherFocusReason);
}

void CTrelvoUIDlg::ApplyBoldFont() {
    // The controls get a bold copy; the dialog keeps its own font.
    QFont bold = font();
    bold.setWeight(QFont::Bold);
    const auto children = findChildren<QWidget*>();
    for (QWidget* child : children) {
        child->setFont(bold);
    }
}

void CTrelvoUIDlg::ApplyStaticColours() {
    // White text straight on the picture. Palettes set on these controls alone
    // leave the edits, the buttons and any message box in the standard colours.
    const std::initializer_list<QWidget*> statics = {
        m_ui->IDC_FILE_LIST,  m_ui->usernameLabel, m_ui->passwordLabel,
        m_ui->IDC_SAVE_LOGIN, m_ui->IDC_STATUS,    m_ui->versionLabel,
    };
    for (QWidget* control : statics) {
        QPalette palette = control->palette();
        palette.setColor(QPalette::WindowText, Qt::white);
        control->setPalette(palette);
        control->setAutoFillBackground(false);
    }
}

void CTrelvoUIDlg::UpdateData(bool saveAndValidate) {
    if (saveAndValidate) {
        m_strFileList = m_ui->IDC_FILE_LIST->text();
        m_strUserName = m_ui->IDC_USERNAME->text();
        m_strPassword = m_ui->IDC_PASSWORD->text();
        m_bSaveLogin = m_ui->IDC_SAVE_LOGIN->isChecked();
        m_strStatus = m_ui->IDC_STATUS->text();
        return;
    }
    m_ui->IDC_FILE_LIST->setText(m_strFileList);
    m_ui->IDC_USERNAME->setText(m_strUserName);
    m_ui->IDC_PASSWORD->setText(m_strPassword);
    m_ui->IDC_SAVE_LOGIN->setChecked(m_bSaveLogin);
    m_ui->IDC_STATUS->setText(m_strStatus);
}

void CTrelvoUIDlg::LoadSavedLogin() {
    const SavedLogin login = m_loginStore.load();
    m_strUserName = QString::fromStdU16String(login.userName);
    m_strPassword = QString::fromStdU16String(login.password);
}

void CTrelvoUIDlg::SaveLogin() {
    m_loginStore.save(m_strUserName.toStdU16String(), m_strPassword.toStdU16String());
}

void CTrelvoUIDlg::OnUploadClicked() {
    UpdateData(true);
    const DialogEffects effects =
        m_model.handle(DialogEvent::Upload,
                       {m_strUserName.toStdString(), m_strPassword.toStdString()}, m_bSaveLogin);
    if (effects.saveLogin) {
        SaveLogin();
    }
    if (effects.startWorker) {
        m_bAbort = false;
        // Before Upload is disabled and hands the focus on: see ApplyControls.
        ApplyControls();
        StartWorker();
    }
}

void CTrelvoUIDlg::StartWorker() {
    if (m_retiredThread.joinable()) {
        m_retiredThread.join();
    }
    try {
        m_hUploadThread =
            std::jthread([this, snapshot = m_model.runSnapshot(), timeouts = m_timeouts] {
                UploadThreadProc(snapshot, timeouts);
            });
    } catch (const std::system_error&) {
        // No worker: Upload stays disabled and Cancel closes the dialog.
        m_model.handle(DialogEvent::WorkerNotStarted);
    }
}

void CTrelvoUIDlg::ApplyControls() {
    const ControlStates controls = m_model.controls();
    // Disabling the focused Upload hands the focus on to Cancel. Were Cancel a
    // default button then, a second or held Enter would cancel the run that
    // the first one started: during a run Enter changes nothing. Idle again,
    // Enter on a focused Cancel is its click.
    m_ui->IDCANCEL->setAutoDefault(controls.cancelTakesEnter);
    m_progress->setVisible(controls.progressVisible);
    m_ui->IDOK->setEnabled(controls.uploadEnabled);
}

void CTrelvoUIDlg::OnCancelClicked() {
    const DialogEffects effects = m_model.handle(DialogEvent::Cancel);
    if (effects.requestAbort) {
        m_bAbort = true;
    }
    if (effects.closeDialog) {
        done(static_cast<int>(DialogResult::Cancel));
    }
}

void CTrelvoUIDlg::reject() {
    OnCancelClicked();
}

bool CTrelvoUIDlg::eventFilter(QObject* watched, QEvent* event) {

    // A key held down on Upload repeats onto whatever has the focus next.
    if (watched == m_ui->IDCANCEL &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) &&
        static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void CTrelvoUIDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_focusUploadWhenActive) {
        m_focusUploadWhenActive = false;
        if (!isUploadRunning()) {
            m_ui->IDOK->setFocus(Qt::ActiveWindowFocusReason);
        }
    }
}

void CTrelvoUIDlg::OnAccountLinkClicked() {
    if (m_model.handle(DialogEvent::AccountLink).openAccountPage) {
        QDesktopServices::openUrl(QUrl(AccountPageUrl()));
    }
}

void CTrelvoUIDlg::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    if (m_bmpBackground.isNull()) {
        return;
    }
    // Unscaled from the picture's row 30; beyond it the standard background
    // stays. At a pixel ratio above 1 the picture drawn for it, not a blown-up one.
    QPainter painter(this);
    DrawBackground(painter, m_background, m_bmpBackground, devicePixelRatioF());
}

void CTrelvoUIDlg::dragEnterEvent(QDragEnterEvent* event) {
    dragMoveEvent(event);
}

void CTrelvoUIDlg::dragMoveEvent(QDragMoveEvent* event) {
    if (runState() == RunState::Idle && DroppedLocalFiles(*event->mimeData())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void CTrelvoUIDlg::dropEvent(QDropEvent* event) {
    auto files = DroppedLocalFiles(*event->mimeData());
    // Whether they are files is asked only now: a drag passing over must not
    // wait on the file system.
    if (files && AllRegularFiles(*files) && AddDroppedFiles(std::move(*files))) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

bool CTrelvoUIDlg::AddDroppedFiles(std::vector<std::filesystem::path> files) {
    if (runState() != RunState::Idle) {
        return false;
    }
    m_filePaths.insert(m_filePaths.end(), std::make_move_iterator(files.begin()),
                       std::make_move_iterator(files.end()));
    // The list alone: the login boxes may hold typing not yet taken in.
    m_strFileList = FromUtf8(FileListText(m_filePaths));
    m_ui->IDC_FILE_LIST->setText(m_strFileList);
    m_ui->fileListView->revealEnd();
    return true;
}

void CTrelvoUIDlg::UploadThreadProc(const RunSnapshot& snapshot, const TransferTimeouts& timeouts) {
    DialogUploadView view(*this, *m_calls);
    const UploadJob job{m_filePaths, snapshot.userName, snapshot.password};
    UploadAllFiles(view, job, m_bAbort, timeouts);
}

int CTrelvoUIDlg::ProgressPosition() const {
    return m_progress->value();
}

void CTrelvoUIDlg::SetProgressPosition(int position) {
    m_progress->setValue(position);
}

void CTrelvoUIDlg::SetProgressRange(int minimum, int maximum) {
    m_progress->setRange(minimum, maximum);
}

void CTrelvoUIDlg::ShowStatusMessage(const std::string& text, const std::string& caption) {
    auto* box = new QMessageBox(QMessageBox::NoIcon, FromUtf8(caption), FromUtf8(text),
                                QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    // The box goes with the dialog should the dialog go first.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->exec();
}

void CTrelvoUIDlg::SetStatus(const std::string& text) {
    m_strStatus = FromUtf8(text);
    UpdateData(false);
    update();
}

void CTrelvoUIDlg::ReturnToIdle() {
    // One step on the GUI thread: no Cancel can come between these.
    m_retiredThread = std::move(m_hUploadThread);
    const DialogEffects effects = m_model.handle(DialogEvent::RunFailed);
    ApplyControls();
    if (effects.focusUpload) {
        FocusUpload();
    }
}

void CTrelvoUIDlg::FocusUpload() {
    // Idle again, Enter retries. Given now, the focus is the window's even
    // while a closing message box still holds the activation, so keys sent
    // straight to the window reach Upload; and once the window is active
    // again, the activation must not hand it elsewhere.
    m_ui->IDOK->setFocus(Qt::OtherFocusReason);
    m_focusUploadWhenActive = !isActiveWindow();
}

void CTrelvoUIDlg::EndDialog(DialogResult result) {
    if (m_model.handle(DialogEvent::RunEnded).closeDialog) {
        done(static_cast<int>(result));
    }
}

} // namespace trelvo
