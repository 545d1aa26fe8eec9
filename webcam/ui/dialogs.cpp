/*
 * Builds four fixed dialogs in code: a masked password prompt, a one-time explanation box with a
 * picture and a link, About, and a licence viewer. Each constructor lays out its widgets, wires
 * its buttons to QDialog::accept or reject, and exposes the widgets through the header's getters.
 * Callers read the results after exec(), such as password() or the version label. The two blue
 * buttons share one style sheet, and icons are scaled from their resource files through a local
 * helper.
 */
#include "webcam/ui/dialogs.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "webcam/base/program_identity.h"

namespace ui {
namespace {

constexpr char kAppIcon[] = ":/images/icon-macos.png";
constexpr char kExplanationPicture[] = ":/images/orvo cam - windows.png";

constexpr char kAccentButton[] =
    "QPushButton { background-color: #3d60fc; color: white; border: none; border-radius: 4px;"
    " padding: 6px 22px; }"
    " QPushButton:hover { background-color: #5474ff; }"
    " QPushButton:pressed { background-color: #2f4fd8; }";

// Fits the resource into a side-by-side square while keeping its proportions: a 512 x 256 source
// at side 96 becomes 96 x 48.
QPixmap Scaled(const char* resource, int side) {
    return QPixmap(QString::fromUtf8(resource))
        .scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

QSetPasswordDialog::QSetPasswordDialog(const QString& title, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint) {
    // An empty title leaves the window's default title untouched.
    if (!title.isEmpty())
        setWindowTitle(title);
    setFixedSize(400, 131);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    auto* label = new QLabel(QStringLiteral("Enter password:"), this);
    layout->addWidget(label);
    edit_ = new QLineEdit(this);
    edit_->setEchoMode(QLineEdit::Password);
    edit_->setClearButtonEnabled(false);
    label->setBuddy(edit_);
    layout->addWidget(edit_);
    layout->addStretch(1);

    auto* box = new QDialogButtonBox(this);
    ok_ = box->addButton(QDialogButtonBox::Ok);
    cancel_ = box->addButton(QDialogButtonBox::Cancel);
    // As the default button, OK is pressed by Enter in the edit, which accepts the dialog.
    ok_->setDefault(true);
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(box);

    // Centred on the first screen, since the panel that asked is gone by now.
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (!screens.isEmpty()) {
        const QRect g = screens.first()->availableGeometry();
        // The top-left is the available area's centre minus half the dialog. On a 1920 x 1040 area
        // at (0, 0), QRect::center() is (959, 519) and half of 400 x 131 is (200, 65), giving
        // (759, 454).
        move(g.center() - QPoint(width() / 2, height() / 2));
    }
    // Focus set here may not survive showing, so showEvent sets it again.
    edit_->setFocus();
}

void QSetPasswordDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Raises and activates the window before focusing, so the typed password goes to the edit
    // rather than to whichever window was active.
    activateWindow();
    edit_->setFocus(Qt::ActiveWindowFocusReason);
}

QString QSetPasswordDialog::password() const {
    return edit_->text();
}

QImageBox::QImageBox(const QString& text, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromLatin1(program::kTitle));
    setStyleSheet(
        QStringLiteral("QDialog { background-color: #ffffff; }"
                       " QLabel { color: #262a33; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 18);
    layout->setSpacing(14);

    auto* picture = new QLabel(this);
    // Shown at its natural size, unscaled.
    picture->setPixmap(QPixmap(QString::fromUtf8(kExplanationPicture)));
    picture->setAlignment(Qt::AlignCenter);
    layout->addWidget(picture);

    text_ = new QLabel(text, this);
    // Plain text, so the caller's text is never read as rich text. With word wrap it fills the
    // fixed 528 px width and sets the dialog's height.
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    layout->addWidget(text_);

    link_ = new QLabel(this);
    link_->setTextFormat(Qt::RichText);
    // The URL is inserted into the anchor with arg(). setOpenExternalLinks below opens it in the
    // system browser instead of only emitting linkActivated.
    link_->setText(QStringLiteral("<a href=\"%1\" style=\"color:#3d60fc;\">Learn more</a>")
                       .arg(QString::fromLatin1(kTutorialUrl)));
    link_->setOpenExternalLinks(true);
    link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    link_->setAlignment(Qt::AlignCenter);
    layout->addWidget(link_);

    button_ = new QPushButton(QStringLiteral("Got it"), this);
    button_->setStyleSheet(QString::fromLatin1(kAccentButton));
    button_->setDefault(true);
    connect(button_, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(button_, 0, Qt::AlignHCenter);
    setFixedWidth(528);
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromLatin1(program::kTitle));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(36, 24, 36, 20);
    layout->setSpacing(6);

    auto* icon = new QLabel(this);
    icon->setPixmap(Scaled(kAppIcon, 96));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    layout->addSpacing(6);

    auto* name = new QLabel(QString::fromLatin1(program::kProductName), this);
    QFont f = name->font();
    f.setBold(true);
    // Scales whatever point size the label inherited, so the name stays 1.4 times the body text
    // with any platform font.
    f.setPointSizeF(f.pointSizeF() * 1.4);
    name->setFont(f);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);

    // Empty until the controller calls setVersionText.
    version_ = new QLabel(this);
    version_->setTextFormat(Qt::PlainText);
    version_->setAlignment(Qt::AlignCenter);
    version_->setStyleSheet(QStringLiteral("QLabel { color: #5a5f6b; }"));
    layout->addWidget(version_);
    layout->addSpacing(12);

    // Decoded as UTF-8 since the constant holds a non-ASCII sign.
    auto* copyright = new QLabel(QString::fromUtf8(kCopyright), this);
    copyright->setAlignment(Qt::AlignCenter);
    QFont small = copyright->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    copyright->setFont(small);
    copyright->setStyleSheet(QStringLiteral("QLabel { color: #5a5f6b; }"));
    layout->addWidget(copyright);
    setFixedWidth(360);
}

void AboutDialog::setVersionText(const QString& text) {
    version_->setText(text);
}

QString AboutDialog::versionText() const {
    return version_->text();
}

QVirtualCamLicenseWnd::QVirtualCamLicenseWnd(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Open Source Licenses"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* logo = new QLabel(this);
    logo->setPixmap(Scaled(kAppIcon, 40));
    header->addWidget(logo);
    auto* title = new QLabel(QStringLiteral("Open Source Licenses"), this);
    QFont f = title->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.3);
    title->setFont(f);
    header->addWidget(title, 1);
    layout->addLayout(header);

    browser_ = new QTextBrowser(this);
    browser_->setOpenExternalLinks(true);
    // The qrc URL loads the licence page from the program's resources, not the network; links
    // inside it open in the system browser.
    browser_->setSource(QUrl(QString::fromLatin1(kLicensesUrl)));
    layout->addWidget(browser_, 1);

    close_ = new QPushButton(QStringLiteral("Close"), this);
    close_->setStyleSheet(QString::fromLatin1(kAccentButton));
    close_->setDefault(true);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(close_, 0, Qt::AlignRight);
    // Unlike the other dialogs it is only resized, not fixed, so the licence text can be enlarged.
    resize(580, 560);
}

}  // namespace ui
