#include "dialog/CTrelvoUIDlg.h"

#include "dialog/DesktopIdentity.h"
#include "dialog/DropTarget.h"
#include "dialog/FileListModel.h"
#include "dialog/FileListView.h"
#include "dialog/GuiCallQueue.h"
#include "dialog/LinkLabel.h"
#include "dialog/QtText.h"
#include "dialog/StatusLine.h"
#include "ui_CTrelvoUIDlg.h"
#include "upload/UploadHost.h"

#include <QDesktopServices>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>

// Q_INIT_RESOURCE must not stand inside a namespace. Without it the linker
// drops the compiled .qrc from the static resource library.
static void InitTrelvoResources() {
    Q_INIT_RESOURCE(TrelvoUI);
}

namespace trelvo {
namespace {

// "Pictures (*.jpg *.jpeg *.png *.bmp);;All files (*)"
QString FileDialogFilter() {
    QStringList filters;
    for (const FileFilter& filter : PictureFilters) {
        filters << FromUtf8(filter.name) + QStringLiteral(" (") +
                       FromUtf8(filter.patterns).replace(u';', u' ') + u')';
    }
    return filters.join(QStringLiteral(";;"));
}

std::vector<std::filesystem::path> ChooseFiles(QWidget* owner) {
    const QStringList chosen = QFileDialog::getOpenFileNames(
        owner, QStringLiteral("Choose the pictures to upload"),
        QStandardPaths::writableLocation(QStandardPaths::PicturesLocation), FileDialogFilter());
    std::vector<std::filesystem::path> paths;
    paths.reserve(static_cast<std::size_t>(chosen.size()));
    for (const QString& path : chosen) {
        paths.emplace_back(QFile::encodeName(path).toStdString());
    }
    return paths;
}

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
    const auto byteAt = [&](qsizetype at) {
        return std::uint32_t{static_cast<std::uint8_t>(file[at])};
    };
    const auto u32At = [&](qsizetype at) {
        return static_cast<qsizetype>(byteAt(at) | byteAt(at + 1) << 8 | byteAt(at + 2) << 16 |
                                      byteAt(at + 3) << 24);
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
            if ((byteAt(row + x / 8) & (0x80U >> (x % 8))) != 0) {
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

CTrelvoUIDlg::CTrelvoUIDlg(std::vector<std::filesystem::path> filePaths, LoginStore loginStore,
                           UploadEndpoint endpoint, QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::CTrelvoUIDlg>())
    , m_chooser(ChooseFiles)
    // Also the dialog's child, so that whoever holds the dialog finds it; the
    // pointer still ends it first, before the dialog's children go.
    , m_calls(std::make_unique<GuiCallQueue>(this))
    , m_controller(*this, std::move(filePaths), std::move(loginStore), std::move(endpoint)) {
    InitTrelvoResources();
    m_ui->setupUi(this);
    m_progress = m_ui->IDC_PROGRESS;
    m_hIcon = WindowIcon();
    m_bmpBackground.load(QStringLiteral(":/res/background.bmp"));
    m_background = BackgroundPicture();
    setAcceptDrops(true);

    const std::string& authority = m_controller.endpoint().authority;
    setWindowTitle(FromUtf8(DialogCaption(authority)));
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
            .arg(FromUtf8(AccountLinkTarget(authority)).toHtmlEscaped(), LightOnPicture.name()));
    m_ui->IDC_ACCOUNT_LINK->setAccessibleDescription(FromUtf8(AccountPageUrl(authority)));

    m_listModel =
        new FileListModel([controller = &m_controller] { return controller->entries(); }, this);
    m_ui->IDC_FILE_LIST->setHeading(FromUtf8(FileListTitle));
    m_ui->IDC_FILE_LIST->setModel(m_listModel);
    connect(m_ui->IDC_FILE_LIST, &FileListView::removeRequested, this,
            [this](const std::vector<std::size_t>& rows) { m_controller.removeFiles(rows); });

    connect(m_ui->IDOK, &QPushButton::clicked, this, &CTrelvoUIDlg::OnUploadClicked);
    connect(m_ui->IDCANCEL, &QPushButton::clicked, this, &CTrelvoUIDlg::OnCancelClicked);
    connect(m_ui->IDC_ACCOUNT_LINK, &QLabel::linkActivated, this,
            &CTrelvoUIDlg::OnAccountLinkClicked);

    OnInitDialog();
}

CTrelvoUIDlg::~CTrelvoUIDlg() {
    // Only the worker's own end closes the dialog during a run, but whatever
    // tears it down must not leave a worker behind.
    m_controller.shutdown();
}

void CTrelvoUIDlg::OnInitDialog() {
    ApplyBoldFont();
    ApplyStaticColours();
    setWindowIcon(m_hIcon);
    m_controller.OnInitDialog();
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

DialogFields CTrelvoUIDlg::readFields() {
    return {m_ui->IDC_USERNAME->text().toStdU16String(),
            m_ui->IDC_PASSWORD->text().toStdU16String(), m_ui->IDC_SAVE_LOGIN->isChecked()};
}

void CTrelvoUIDlg::writeFields(const DialogFields& fields) {
    m_ui->IDC_USERNAME->setText(QString::fromStdU16String(fields.userName));
    m_ui->IDC_PASSWORD->setText(QString::fromStdU16String(fields.password));
    m_ui->IDC_SAVE_LOGIN->setChecked(fields.saveLogin);
}

void CTrelvoUIDlg::showStatus(const StatusText& status) {
    m_ui->IDC_STATUS->setStatus(FromUtf8(status.whole), FromUtf8(status.brief));
    update();
}

void CTrelvoUIDlg::editFileList(const FileListEdit& edit, const std::function<void()>& apply) {
    m_listModel->edit(edit, apply);
}

void CTrelvoUIDlg::applyControls(const ControlStates& controls) {
    // Disabling the focused Upload hands the focus on to Cancel. Were Cancel a
    // default button then, a second or held Enter would cancel the run that
    // the first one started: during a run Enter changes nothing. Idle again,
    // Enter on a focused Cancel is its click.
    m_ui->IDCANCEL->setAutoDefault(controls.cancelTakesEnter);
    m_ui->IDC_FILE_LIST->setRemovable(runState() == RunState::Idle);
    m_progress->setVisible(controls.progressVisible);
    m_ui->IDOK->setEnabled(controls.uploadEnabled);
}

bool CTrelvoUIDlg::addFiles(std::span<const std::filesystem::path> files) {
    return m_controller.addFiles(files);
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
    if (!m_controller.addFiles(files)) {
        return false;
    }
    m_ui->IDC_FILE_LIST->revealEnd();
    return true;
}

void CTrelvoUIDlg::setProgressPosition(int position) {
    m_progress->setValue(position);
}

void CTrelvoUIDlg::setProgressRange(int minimum, int maximum) {
    m_progress->setRange(minimum, maximum);
}

void CTrelvoUIDlg::showMessage(std::string_view text, std::string_view caption) {
    auto* box = new QMessageBox(QMessageBox::NoIcon, FromUtf8(caption), FromUtf8(text),
                                QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    // The box goes with the dialog should the dialog go first.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->exec();
}

bool CTrelvoUIDlg::askYesNo(std::string_view text, std::string_view caption) {
    auto* box = new QMessageBox(QMessageBox::NoIcon, FromUtf8(caption), FromUtf8(text),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setTextFormat(Qt::PlainText);
    // Enter right after Upload, and Escape, must not send a picture twice.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box->exec() == QMessageBox::Yes;
}

void CTrelvoUIDlg::focusUpload() {
    // Idle again, Enter retries. Given now, the focus is the window's even
    // while a closing message box still holds the activation, so keys sent
    // straight to the window reach Upload; and once the window is active
    // again, the activation must not hand it elsewhere.
    m_ui->IDOK->setFocus(Qt::OtherFocusReason);
    m_focusUploadWhenActive = !isActiveWindow();
}

void CTrelvoUIDlg::focusUserName() {
    m_ui->IDC_USERNAME->setFocus(Qt::OtherFocusReason);
}

void CTrelvoUIDlg::setSaveLoginNote(std::string_view note) {
    m_ui->IDC_SAVE_LOGIN->setToolTip(FromUtf8(note));
    m_ui->IDC_SAVE_LOGIN->setAccessibleDescription(FromUtf8(note));
}

std::vector<std::filesystem::path> CTrelvoUIDlg::askForFiles() {
    return m_chooser ? m_chooser(this) : std::vector<std::filesystem::path>{};
}

void CTrelvoUIDlg::openUrl(std::string_view url) {
    QDesktopServices::openUrl(QUrl(FromUtf8(url)));
}

void CTrelvoUIDlg::endDialog(DialogResult result) {
    done(static_cast<int>(result));
}

bool CTrelvoUIDlg::runOnUiThread(const std::function<void()>& call) {
    return m_calls->run(call);
}

void CTrelvoUIDlg::releasePendingCalls() {
    m_calls->close();
}

} // namespace trelvo
