// The About box offscreen, its web address rule, its deployment texts, and
// the JPEG decoding of its logo on tiny pictures made here.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <cstdio>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "console/About.h"
#include "console/AboutLogo.h"
#include "console/JpegImage.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "console/QtText.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

// Expected texts are UTF-8 literals here; they go through GBK, the encoding of the deployment
// texts, before they become a QString.
QString Q(std::string_view utf8) { return ToQString(Gbk(utf8)); }

// A JPEG picture of width x height samples of `components` per pixel, made
// with libjpeg's compressor; pixel(x, y, c) gives each sample.
template <class Pixel>
std::vector<unsigned char> MakeJpeg(int width, int height, int components, J_COLOR_SPACE space, Pixel pixel) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The error manager must live as long as cinfo, which keeps a pointer to it. The standard one
  // ends the program on a fatal error, so no return codes are checked below.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates one itself and enlarges it as needed. out and size are
  // final only after jpeg_finish_compress, and the caller frees the buffer.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  // The defaults depend on in_color_space, so that is set first; the quality comes after, since
  // the defaults would overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // One row of interleaved samples, used again for each line. At 16 pixels of 3 components it has
  // 48 samples, and component 2 of pixel 13 is at 13 * 3 + 2 = 41.
  std::vector<unsigned char> row(static_cast<size_t>(width * components));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c) row[static_cast<size_t>(x * components + c)] = pixel(x, y, c);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<unsigned char> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// JPEG loses a little even at quality 100, through rounding and the colour conversion. A channel
// of 220 therefore passes from 208 to 232.
bool Near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12 &&
         std::abs(a.blue() - b.blue()) <= 12;
}

TEST(DecodeJpeg, ColourAndGreyPictures) {
  // Left half red, right half blue: 16 x 8, two whole blocks side by side.
  const auto colour = MakeJpeg(16, 8, 3, JCS_RGB, [](int x, int, int c) -> unsigned char {
    const unsigned char red[3] = {220, 20, 20}, blue[3] = {20, 20, 220};
    return x < 8 ? red[c] : blue[c];
  });
  std::string error;
  const QImage image = DecodeJpeg(colour.data(), colour.size(), &error);
  ASSERT_FALSE(image.isNull()) << error;
  EXPECT_EQ(image.size(), QSize(16, 8));
  // Columns 2 and 13 lie well away from the edge at 8. By default libjpeg stores colour at half
  // the resolution, so pixels beside the edge may blend.
  EXPECT_TRUE(Near(image.pixelColor(2, 3), QColor(220, 20, 20))) << image.pixelColor(2, 3).name().toStdString();
  EXPECT_TRUE(Near(image.pixelColor(13, 3), QColor(20, 20, 220))) << image.pixelColor(13, 3).name().toStdString();

  // A grey picture of an odd size comes out as grey colour pixels.
  const auto grey = MakeJpeg(5, 3, 1, JCS_GRAYSCALE, [](int, int, int) -> unsigned char { return 128; });
  const QImage g = DecodeJpeg(grey.data(), grey.size(), &error);
  ASSERT_FALSE(g.isNull()) << error;
  EXPECT_EQ(g.size(), QSize(5, 3));
  EXPECT_TRUE(Near(g.pixelColor(4, 2), QColor(128, 128, 128)));
}

TEST(DecodeJpeg, RefusesWhatIsNoSoundPicture) {
  const auto colour = MakeJpeg(16, 16, 3, JCS_RGB, [](int x, int y, int c) -> unsigned char {
    // The mask wraps the sum into a byte: at x = 15, y = 15, c = 2 it is 195 + 105 + 100 = 400,
    // which gives 144.
    return static_cast<unsigned char>((x * 13 + y * 7 + c * 50) & 0xFF);
  });
  const auto cmyk = MakeJpeg(8, 8, 4, JCS_CMYK, [](int, int, int) -> unsigned char { return 40; });
  const std::vector<unsigned char> garbage = {'G', 'I', 'F', '8', '9', 'a', 0, 1, 2, 3};
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"not a JPEG", garbage},
      {"only the start marker", {0xFF, 0xD8}},
      {"cut in the middle", std::vector<unsigned char>(colour.begin(), colour.begin() + colour.size() / 2)},
      {"CMYK", cmyk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new string for each case, so that a message left by the case before cannot satisfy the
    // check below.
    std::string error;
    // The empty vector's data() may be null, so the first case can also pass a null pointer with
    // size 0.
    EXPECT_TRUE(DecodeJpeg(c.bytes.data(), c.bytes.size(), &error).isNull());
    EXPECT_FALSE(error.empty());
  }
  // The whole picture is fine.
  EXPECT_FALSE(DecodeJpeg(colour.data(), colour.size()).isNull());
}

TEST(DecodeJpeg, TheLogoIsAPictureOf120By150) {
  const auto logo = AboutLogoJpeg();
  std::string error;
  const QImage image = DecodeJpeg(logo.data(), logo.size(), &error);
  ASSERT_FALSE(image.isNull()) << error;
  // The same size that the dialog test below expects of Image1 and of its pixmap.
  EXPECT_EQ(image.size(), QSize(120, 150));
}

TEST(AboutWebUrl, OnlyWebAddressesWithAHost) {
  struct Case {
    const char* address;
    const char* url;  // nullptr: no link
  };
  // The accepted rows also fix the form of the result: outer spaces are gone, and scheme and host
  // are in lower case. The refused ones lack a scheme, have one other than http and https, name no
  // host, or hold a space inside the host.
  const std::vector<Case> cases = {
      {"https://www.example.com/", "https://www.example.com/"},
      {"http://example.com", "http://example.com"},
      {"  https://example.com/a?b=c  ", "https://example.com/a?b=c"},
      {"HTTPS://EXAMPLE.COM/", "https://example.com/"},
      {"", nullptr},
      {"   ", nullptr},
      {"www.example.com", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"mailto:someone@example.com", nullptr},
      {"ftp://example.com/", nullptr},
      {"http://", nullptr},
      {"https:///path", nullptr},
      {"https://exa mple.com/", nullptr},
      {"/usr/bin/xterm", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto url = AboutWebUrl(c.address);
    if (c.url == nullptr) {
      EXPECT_FALSE(url.has_value());
    } else {
      // ASSERT leaves the test here, because the next line would otherwise dereference an empty
      // optional.
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->toString().toStdString(), c.url);
    }
  }
}

// Fixture for the dialog tests: deployment texts go in through UseAbout, and the addresses the
// dialog wants opened come out in opened, with no browser started.
class AboutTest : public ::testing::Test {
 protected:
  // The deployment is global to the program, so it is reset here, or the next test would see this
  // one's texts.
  ~AboutTest() override { SetDeployment(nullptr); }
  // The callback holds a pointer to the fixture. The dialogs are locals of the test bodies, so
  // they are gone before it is.
  TfrmAbout::TOpenUrl Recorder() {
    return [this](const QUrl& url) {
      opened.push_back(url);
      return true;
    };
  }
  void UseAbout(const std::string& line1, const std::string& line2, const std::string& address) {
    auto s = std::make_shared<DeploymentSettings>();
    s->aboutMakerLine1 = line1;
    s->aboutMakerLine2 = line2;
    s->aboutWebAddress = address;
    SetDeployment(s);
  }
  std::vector<QUrl> opened;
};

TEST_F(AboutTest, TitleVersionLogoAndNeutralDefaults) {
  // Starts from no deployment at all, so the texts checked below are the built-in ones.
  SetDeployment(nullptr);
  TfrmAbout dlg(nullptr, Recorder());
  EXPECT_EQ(dlg.windowTitle(), Q("关于"));
  EXPECT_EQ(dlg.size(), QSize(331, 192));
  EXPECT_EQ(dlg.Label1->text(), "QuorvaneIlvastro");
  EXPECT_TRUE(dlg.Label1->font().bold());
  EXPECT_EQ(dlg.Label2->text(), "Version 6.0");
  EXPECT_EQ(dlg.Label3->text(), Q("版权所有 (C) 系统提供方"));
  EXPECT_EQ(dlg.Label4->text(), Q("保留所有权利"));
  EXPECT_TRUE(dlg.lblHttpAddress->text().isEmpty());
  EXPECT_EQ(dlg.BtnOk->text(), Q("确认"));
  EXPECT_TRUE(dlg.BtnOk->isDefault());
  ASSERT_TRUE(dlg.LogoShown());
  EXPECT_EQ(dlg.Image1->size(), QSize(120, 150));
  EXPECT_EQ(dlg.Image1->pixmap().size(), QSize(120, 150));
  // No address: nothing to open.
  dlg.show();
  QTest::mouseClick(dlg.lblHttpAddress, Qt::LeftButton);
  EXPECT_TRUE(opened.empty());
}

TEST_F(AboutTest, MakerTextsAndLinkFromTheDeployment) {
  // The tags in the first line would vanish from view if the label took its text for rich text.
  UseAbout(Gbk("<b>某某</b>技术公司"), Gbk("电话 010-0000"), "https://www.example.com/");
  TfrmAbout dlg(nullptr, Recorder());
  dlg.show();
  // Shown as written, never as markup.
  EXPECT_EQ(dlg.Label3->text(), Q("<b>某某</b>技术公司"));
  EXPECT_EQ(dlg.Label3->textFormat(), Qt::PlainText);
  EXPECT_EQ(dlg.Label4->text(), Q("电话 010-0000"));
  EXPECT_EQ(dlg.lblHttpAddress->text(), "https://www.example.com/");
  EXPECT_TRUE(dlg.lblHttpAddress->font().underline());
  EXPECT_EQ(dlg.lblHttpAddress->palette().color(QPalette::WindowText), QColor(Qt::blue));
  // The hand over the link, the arrow elsewhere.
  EXPECT_EQ(dlg.lblHttpAddress->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(dlg.cursor().shape(), Qt::ArrowCursor);
  QTest::mouseClick(dlg.lblHttpAddress, Qt::LeftButton);
  // Stops the test when nothing was recorded, since opened[0] would then read past the end.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl("https://www.example.com/"));
  // A click elsewhere opens nothing.
  QTest::mouseClick(dlg.Label3, Qt::LeftButton);
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(AboutTest, AnAddressThatIsNoWebAddressIsShownButNeverOpened) {
  // Two addresses with a scheme that is not a web one, and one with no scheme at all.
  for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "calc.exe"}) {
    SCOPED_TRACE(address);
    UseAbout("a", "b", address);
    TfrmAbout dlg(nullptr, Recorder());
    dlg.show();
    EXPECT_EQ(dlg.lblHttpAddress->text(), address);
    EXPECT_NE(dlg.lblHttpAddress->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(dlg.lblHttpAddress->font().underline());
    QTest::mouseClick(dlg.lblHttpAddress, Qt::LeftButton);
    // Calls the handler directly as well: the refusal has to hold there and not just in how the
    // label looks or takes clicks.
    dlg.lblHttpAddressClick();
    EXPECT_TRUE(opened.empty());
  }
}

TEST_F(AboutTest, OkAndEnterClose) {
  TfrmAbout dlg(nullptr, Recorder());
  dlg.show();
  // A spy counts only what is emitted after it was made, so it comes before the click.
  QSignalSpy accepted(&dlg, &QDialog::accepted);
  dlg.BtnOk->click();
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_FALSE(dlg.isVisible());

  // The first dialog is already accepted and closed, so Enter gets a new one.
  TfrmAbout enter(nullptr, Recorder());
  enter.show();
  QSignalSpy enterAccepted(&enter, &QDialog::accepted);
  // The key goes to the dialog and not to the button: QDialog answers Return by clicking its
  // default button, so this depends on BtnOk being the default.
  QTest::keyClick(&enter, Qt::Key_Return);
  EXPECT_EQ(enterAccepted.count(), 1);
}

// The maker's texts and address come from the deployment file.
TEST_F(AboutTest, DeploymentFileKeys) {
  test::TempDir dir;
  const std::string path = (dir / "Deployment.conf").string();
  std::string error;
  // Starts from a complete generated file, so that the edit below has to supply just the About
  // keys.
  ASSERT_TRUE(WriteRandomDeployment(path, &error)) << error;
  // A new file carries the neutral defaults.
  ASSERT_TRUE(LoadDeployment(path, &error)) << error;
  EXPECT_EQ(CurrentDeployment()->aboutMakerLine1, Gbk("版权所有 (C) 系统提供方"));
  EXPECT_EQ(CurrentDeployment()->aboutWebAddress, "");

  std::string text = test::ReadFile(path);
  std::string edited;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then becomes size + 1, which
    // ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Drops the generated About lines, so that the keys appended below do not stand in the file
    // twice.
    if (line.rfind("About", 0) == 0) continue;
    edited += line + "\n";
  }
  // The three lines differ in the spaces around the equals sign, and the last has one at its end.
  // The exact comparisons below show that none of them becomes part of a value.
  edited += "AboutMakerLine1 = " + Gbk("示例期货技术有限公司") + "\n";
  edited += "AboutMakerLine2=" + Gbk("客服热线 400-000-0000") + "\n";
  edited += "AboutWebAddress= https://www.example.com/ \n";
  test::WriteFile(path, edited);
  ASSERT_TRUE(LoadDeployment(path, &error)) << GbkToUtf8(error);

  // Built after the second load, so its labels show the edited file's texts and not the defaults
  // loaded first.
  TfrmAbout dlg(nullptr, Recorder());
  EXPECT_EQ(dlg.Label3->text(), Q("示例期货技术有限公司"));
  EXPECT_EQ(dlg.Label4->text(), Q("客服热线 400-000-0000"));
  EXPECT_EQ(dlg.lblHttpAddress->text(), "https://www.example.com/");
  // The handler is called without showing the dialog; the address has to reach the recorder
  // trimmed, as a web address.
  dlg.lblHttpAddressClick();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl("https://www.example.com/"));
}

}  // namespace
}  // namespace kelv
