/* A drag source and a drop target of our own, for the end-to-end cases: the
 * window "fuente" offers argv[1] as a dragged link or file (text/uri-list and
 * text/plain), the window "destino" accepts such drops. Each window is moved
 * to the place given on the command line; what happens is written to
 * standard output one line at a time ("ready", "received <uri>",
 * "drag-end", "drag-failed"), so the test can follow the drag.
 *   drag_source <uri> <source x> <source y> <target x> <target y>
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static const char *offered;

static void say(const char *line) {
  printf("%s\n", line);
  fflush(stdout);
}

static void on_get(GtkWidget *w, GdkDragContext *c, GtkSelectionData *data, guint info, guint time, gpointer u) {
  (void)w; (void)c; (void)time; (void)u;
  if (info == 0) {
    const char *uris[] = {offered, NULL};
    gtk_selection_data_set_uris(data, (gchar **)uris);
  } else {
    gtk_selection_data_set_text(data, offered, -1);
  }
}

static void on_end(GtkWidget *w, GdkDragContext *c, gpointer u) { (void)w; (void)c; (void)u; say("drag-end"); }

static gboolean on_failed(GtkWidget *w, GdkDragContext *c, GtkDragResult r, gpointer u) {
  (void)w; (void)c; (void)u;
  printf("drag-failed %d\n", (int)r);
  fflush(stdout);
  return FALSE;
}

static void on_received(GtkWidget *w, GdkDragContext *c, gint x, gint y, GtkSelectionData *data, guint info,
                        guint time, gpointer u) {
  (void)w; (void)x; (void)y; (void)info; (void)u;
  gchar **uris = gtk_selection_data_get_uris(data);
  printf("received %s\n", uris && uris[0] ? uris[0] : "(nothing)");
  fflush(stdout);
  g_strfreev(uris);
  gtk_drag_finish(c, TRUE, FALSE, time);
}

static GtkWidget *window(const char *title, int x, int y) {
  GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), title);
  gtk_window_set_default_size(GTK_WINDOW(w), 200, 120);
  gtk_window_move(GTK_WINDOW(w), x, y);
  return w;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: drag_source <uri> <source x> <source y> <target x> <target y>\n");
    return 2;
  }
  gtk_init(NULL, NULL);
  offered = argv[1];
  GtkTargetEntry targets[] = {{"text/uri-list", 0, 0}, {"text/plain", 0, 1}};

  GtkWidget *source = window("fuente", atoi(argv[2]), atoi(argv[3]));
  GtkWidget *box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("fuente"));
  gtk_container_add(GTK_CONTAINER(source), box);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 2, GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_failed), NULL);

  GtkWidget *target = window("destino", atoi(argv[4]), atoi(argv[5]));
  GtkWidget *label = gtk_label_new("destino");
  gtk_container_add(GTK_CONTAINER(target), label);
  gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, targets, 1, GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE);
  g_signal_connect(target, "drag-data-received", G_CALLBACK(on_received), NULL);

  g_signal_connect(source, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(source);
  gtk_widget_show_all(target);
  say("ready");
  gtk_main();
  return 0;
}
