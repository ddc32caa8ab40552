#include <QCoreApplication>
#include <gtest/gtest.h>

// Tests run with a core application so that queued calls, plugins and
// image readers behave as they do in the programs.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
